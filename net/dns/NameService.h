#pragma once
// The two resolvers the look-ups use: the system's host resolver
// (getaddrinfo, /etc/hosts included) and raw DNS queries through libresolv.
// Tests substitute their own answers.
#include <netinet/in.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "net/dns/ParallelQuery.h"

namespace korvex {

class NameService {
public:
    virtual ~NameService() = default;
    // The first address of host as text (IPv4 dotted or IPv6), or nothing.
    virtual std::optional<std::string> LookupHost(const std::string& host) const;
    // The raw DNS answer to a query for name and type (ns_t_a, ns_t_mx), or
    // an empty vector when the query failed.
    virtual std::vector<unsigned char> Query(const std::string& name, int type) const;
    // Whether each name has an A record, all asked at once (see
    // QueryAddressRecordsAtOnce); one verdict per name, in order.
    virtual std::vector<DnsVerdict> HaveAddressRecords(const std::vector<std::string>& names,
                                                       std::chrono::milliseconds timeout) const;
};

// The system resolver, with the name servers of /etc/resolv.conf.
const NameService& SystemNameService();

// A resolver that sends its DNS queries to one given server (IPv4), used to
// talk to a test server on loopback.
class FixedServerNameService : public NameService {
public:
    FixedServerNameService(const std::string& address, unsigned port);
    std::vector<unsigned char> Query(const std::string& name, int type) const override;
    std::vector<DnsVerdict> HaveAddressRecords(const std::vector<std::string>& names,
                                               std::chrono::milliseconds timeout) const override;

private:
    sockaddr_in server_{};
};

}  // namespace korvex
