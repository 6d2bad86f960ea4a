#pragma once
// The choice of the local address for External_source_IP "Automatic" after a
// mailbox could not be reached from the current one.
#include <functional>
#include <string>
#include <vector>

namespace korvex {

struct SourceAddressProbe {
    // Where a candidate address must be able to connect to; "" = the first
    // address that can be bound wins (Advanced/Address_Probe_Host, or the HTTP
    // proxy when one is used).
    std::string host;
    unsigned port = 80;
    int timeoutSeconds = 30;
};

// The machine's own IPv4 addresses in dotted form, loopback excluded.
std::vector<std::string> LocalIpv4Addresses();

// The first of candidates, other than current, that a socket can be bound to
// and that reaches probe.host; current when none does. Logs text 233 when the
// address changes.
std::string ReselectSourceAddress(const std::string& current, const std::vector<std::string>& candidates,
                                  const SourceAddressProbe& probe);

}  // namespace korvex
