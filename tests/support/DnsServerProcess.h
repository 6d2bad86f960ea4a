#pragma once
// A private DNS server (tests/support/dns_server.py) on a free loopback UDP
// port, answering test blacklist zones.
#include <memory>
#include <string>
#include <vector>

#include "support/ChildProcess.h"

namespace korvex::test {

struct DnsZones {
    // "zone=addr,addr": the zone lists these IPv4 addresses.
    std::vector<std::string> listed{};
    // zones that answer for every name, the zone test address included
    std::vector<std::string> broken{};
    // zones whose questions are never answered
    std::vector<std::string> silent{};
    int delayMs = 0;  // every answer is sent this much later
};

class DnsServerProcess {
public:
    // Starts the server and blocks until it listens (at most 15 s). Throws
    // ccException when it does not come up.
    explicit DnsServerProcess(const DnsZones& zones);
    ~DnsServerProcess();
    DnsServerProcess(const DnsServerProcess&) = delete;
    DnsServerProcess& operator=(const DnsServerProcess&) = delete;

    int port() const { return port_; }
    // The names asked so far, in arrival order (lower case, no final dot).
    std::vector<std::string> Questions() const;

private:
    std::string dir_;
    int port_ = 0;
    std::unique_ptr<ChildProcess> process_;
};

}  // namespace korvex::test
