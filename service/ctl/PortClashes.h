#pragma once
// Instances on one machine must not listen on the same port: the second one's
// viewer or relay would not start. korvexctl doctor compares the ports of a
// configuration with those of every other instance.
#include <string>
#include <vector>

namespace korvex {

class Korvex_Configuration;

struct ListeningPort {
    std::string what;                    // "viewer", "discovery", "relay"
    std::string setting;                 // where it is set: "Advanced Viewer_Port"
    bool udp = false;
    unsigned port = 0;
    std::vector<std::string> addresses;  // bind addresses; "" is every address
};

// The ports a service with config listens on.
std::vector<ListeningPort> ListeningPorts(const Korvex_Configuration& config);

struct PortClash {
    std::string text;     // "viewer port 22773/tcp (...) is also the viewer port of instance b"
    std::string setting;  // mine: "Advanced Viewer_Port"
};

// One clash per port of mine that one of theirs takes too (same protocol and
// port, addresses that overlap), naming them as `theirName`.
std::vector<PortClash> PortClashes(const std::vector<ListeningPort>& mine, const std::vector<ListeningPort>& theirs,
                                   const std::string& theirName);

}  // namespace korvex
