#pragma once
// What the relay server is told by the service: where it listens, whom it
// serves, its limits and where it puts the messages it takes.
#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace korvex {

class ProtocolLogger;

struct RelaySettings {
    std::vector<std::string> listenAddresses{"127.0.0.1"};  // Advanced\In_SMTP_Listen
    unsigned port = 1025;                                    // Send\In_SMTP_Port
    std::string allowedNetworks = "127.0.0.0/8 ::1/128";     // Advanced\In_SMTP_Allowed
    long long maxMessageBytes = 50LL * 1024 * 1024;          // Advanced\In_SMTP_Max_Size (0: no limit)
    size_t maxRecipients = 1000;
    size_t maxSessions = 20;
    // A client that sends nothing for this long is dropped (RFC 5321 4.5.3.2.7).
    std::chrono::seconds commandTimeout{300};
    // No session lasts longer than this, however busy.
    std::chrono::seconds sessionTimeout{3600};
    // A reply the client does not take within this long ends the session.
    int sendTimeoutSeconds = 60;
    std::string folder = "outgoing";  // where message files are made
    ProtocolLogger* logger = nullptr; // protocol lines of the sessions; nullptr: none
};

}  // namespace korvex
