#pragma once
// The networks a listening socket lets in (the relay server, the viewer
// sockets), in CIDR form ("127.0.0.0/8 ::1/128 192.168.1.10/32"). An address without a prefix length
// is one host. An IPv4 client that reaches an IPv6 listener
// (::ffff:a.b.c.d) is judged by its IPv4 address.
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace korvex {

class AllowedNetworks {
public:
    AllowedNetworks() = default;
    // Parses a list separated by blanks, commas or semicolons. Entries that
    // are not networks are left out and listed in Rejected().
    explicit AllowedNetworks(const std::string& list);

    // True when address (an AF_INET or AF_INET6 socket address) lies in one
    // of the networks.
    bool Contains(const sockaddr_storage& address) const;
    // The same for an address text ("127.0.0.1", "::1"); false when it is none.
    bool Contains(const std::string& address) const;

    const std::vector<std::string>& Rejected() const { return rejected_; }
    bool Empty() const { return networks_.empty(); }

private:
    struct Network {
        int family;                      // AF_INET or AF_INET6
        std::array<uint8_t, 16> bytes;   // the network address
        int prefix;                      // bits that must match
    };
    bool matches(int family, const uint8_t* bytes) const;

    std::vector<Network> networks_;
    std::vector<std::string> rejected_;
};

// The address of a socket address as text ("127.0.0.1", "::1"); "" for other families.
std::string AddressText(const sockaddr_storage& address);

}  // namespace korvex
