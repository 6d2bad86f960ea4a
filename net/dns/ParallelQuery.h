#pragma once
// Many A-record questions at once over UDP: all are sent before the first
// answer is awaited, so a batch costs about one round trip, not one per name.
// Used where the answers are independent (DNS blacklists).
#include <netinet/in.h>

#include <chrono>
#include <string>
#include <vector>

namespace korvex {

enum class DnsVerdict {
    Found,     // the name has at least one A record
    NotFound,  // NXDOMAIN, no A record, or the server refused to answer
    TimedOut,  // no answer within the time-out, also after one retransmission
};

struct ParallelQueryOptions {
    std::chrono::milliseconds timeout{5000};  // per batch; a retransmission at half of it
    size_t inFlight = 256;                    // questions outstanding at once
};

// Asks servers (the first one; the retransmission goes to the next one, if
// any) for the A records of every name. Answers are matched by id, source
// address and question name, so a stray or forged datagram is ignored. The
// result has one verdict per name, in the order of names. Blocks at most
// about timeout per inFlight names. Without servers every verdict is TimedOut.
std::vector<DnsVerdict> QueryAddressRecordsAtOnce(const std::vector<std::string>& names,
                                                  const std::vector<sockaddr_in>& servers,
                                                  const ParallelQueryOptions& options = {});

// The IPv4 name servers of /etc/resolv.conf.
std::vector<sockaddr_in> SystemNameServers();

}  // namespace korvex
