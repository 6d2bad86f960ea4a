#pragma once
// Name look-ups for log lines and for direct delivery to a domain's mail
// exchanger.
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "net/socket/ConnectionOptions.h"
#include "net/dns/NameService.h"

namespace korvex {

// One remembered host address (host name, address text).
struct IP_Pair {
    std::string host;
    std::string address;
};

// Addresses resolved once, kept for the life of the process so that a host
// that later fails to resolve is still shown with its address. The first
// answer for a host stays. Safe to use from several threads.
class HostAddressCache {
public:
    // Adds (host, address) unless host is already there.
    void Remember(const std::string& host, const std::string& address);
    // The remembered address of host (exact, case-sensitive), or "".
    std::string Find(const std::string& host) const;
    // A copy of every pair, in the order they were remembered.
    std::vector<IP_Pair> Pairs() const;

private:
    mutable std::mutex lock_;  // guards pairs_
    std::vector<IP_Pair> pairs_;
};

// The process-wide cache.
HostAddressCache& ProcessHostAddressCache();

// The address of host as display text: an address literal unchanged, else the
// system resolver's first address, else the DNS A record (as "a:b:c:d"), else
// the cached address, else host itself (callers test for that).
std::string ResolveHostText(const std::string& host, HostAddressCache& cache = ProcessHostAddressCache(),
                            const NameService& names = SystemNameService());

// The first A record whose owner is exactly name, as "a:b:c:d", or "".
std::string QueryAddressRecord(const std::string& name, const NameService& names = SystemNameService());

struct MxCandidate {
    std::string exchange;
    uint16_t preference;
};

// The MX records of domain in answer order (at most 2,000; later ones
// overwrite the last slot), then stably ordered by preference.
std::vector<MxCandidate> MailExchangersOf(const std::string& domain, const NameService& names = SystemNameService());

struct MxProbe {
    unsigned port = 25;        // the callers deliver by SMTP
    int timeoutSeconds = 5;
};

// The first exchanger of domain, in preference order, that accepts a test
// connection (a time-out skips to the next one); the last one tried when none
// did; "" when the domain has no MX record. Throws 69 when a connection
// cannot even be started.
std::string FindMailExchanger(const std::string& domain, const ConnectionOptions& options = {},
                              const NameService& names = SystemNameService(), MxProbe probe = {});

}  // namespace korvex
