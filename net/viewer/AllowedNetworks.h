#pragma once
// The peer networks let in to the viewer sockets (Advanced\Viewer_Allowed):
// IPv4 and IPv6 networks in CIDR form ("127.0.0.0/8", "::1/128"; a bare
// address is one host), separated by blanks, commas or semicolons.
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace korvex {

class AllowedNetworks {
public:
    // Parses text; entries that are no network are collected in Rejected()
    // (the caller logs them) and let nobody in.
    explicit AllowedNetworks(const std::string& text);

    // True when address (AF_INET or AF_INET6; an IPv4-mapped IPv6 address
    // counts as IPv4) lies in one of the networks.
    bool Contains(const sockaddr_storage& address) const;
    const std::vector<std::string>& Rejected() const { return rejected_; }
    bool Empty() const { return networks_.empty(); }

private:
    struct Network {
        int family;
        std::array<uint8_t, 16> bytes;
        int prefix;
    };
    static bool matches(const Network& network, int family, const uint8_t* bytes);

    std::vector<Network> networks_;
    std::vector<std::string> rejected_;
};

// The text form of a peer address ("127.0.0.2", "::1").
std::string PeerAddressText(const sockaddr_storage& address);

}  // namespace korvex
