/*
 * Parses a textual list of allowed networks and tests peer addresses against it. The constructor
 * treats commas, semicolons, tabs and spaces as separators and reads each entry as an address with
 * an optional /prefix. Entries that fail to parse are kept in rejected_ instead of networks_.
 * Contains compares raw address bytes bit by bit up to each prefix, and it unwraps IPv4-mapped
 * IPv6 peers first. PeerAddressText formats an address for display.
 */
#include "net/viewer/AllowedNetworks.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

#include "base/Strings.h"

namespace korvex {
namespace {

std::vector<std::string> entries(std::string text) {
    for (char& c : text)
        if (c == ',' || c == ';' || c == '\t') c = ' ';
    std::vector<std::string> out;
    for (const std::string& part : Split(text, ' '))
        if (!Trimmed(part).empty()) out.push_back(Trimmed(part));
    return out;
}

// Accepts only one to three decimal digits: "033" gives 33, while "", "+8" and "1234" fail. limit
// is 32 for IPv4 and 128 for IPv6.
bool parsePrefix(const std::string& text, int limit, int& prefix) {
    if (text.empty() || text.size() > 3) return false;
    prefix = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        prefix = prefix * 10 + (c - '0');
    }
    return prefix <= limit;
}

}  // namespace

AllowedNetworks::AllowedNetworks(const std::string& text) {
    for (const std::string& entry : entries(text)) {
        const size_t slash = entry.find('/');
        const std::string address = entry.substr(0, slash);
        Network network{};
        network.family = address.find(':') != std::string::npos ? AF_INET6 : AF_INET;
        const int bits = network.family == AF_INET ? 32 : 128;
        // Without a slash the prefix covers the whole address, so the entry matches exactly one
        // host.
        network.prefix = bits;
        const bool ok = ::inet_pton(network.family, address.c_str(), network.bytes.data()) == 1 &&
                        (slash == std::string::npos || parsePrefix(entry.substr(slash + 1), bits, network.prefix));
        if (ok)
            networks_.push_back(network);
        else
            rejected_.push_back(entry);
    }
}

bool AllowedNetworks::matches(const Network& network, int family, const uint8_t* bytes) {
    if (network.family != family) return false;
    const int whole = network.prefix / 8;
    if (std::memcmp(network.bytes.data(), bytes, static_cast<size_t>(whole)) != 0) return false;
    const int rest = network.prefix % 8;
    if (rest == 0) return true;
    const uint8_t mask = static_cast<uint8_t>(0xff << (8 - rest));
    return (network.bytes[static_cast<size_t>(whole)] & mask) == (bytes[whole] & mask);
}

bool AllowedNetworks::Contains(const sockaddr_storage& address) const {
    int family = address.ss_family;
    const uint8_t* bytes = nullptr;
    if (family == AF_INET) {
        bytes = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in&>(address).sin_addr);
    } else if (family == AF_INET6) {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address).sin6_addr;
        bytes = reinterpret_cast<const uint8_t*>(&in6);
        // The last 4 bytes of ::ffff:a.b.c.d are the IPv4 address. This lets IPv4 entries match
        // peers that arrive on a dual-stack IPv6 listener.
        if (IN6_IS_ADDR_V4MAPPED(&in6)) {
            family = AF_INET;
            bytes += 12;
        }
    } else {
        // Any other family, such as a local socket, matches no entry.
        return false;
    }
    for (const Network& network : networks_)
        if (matches(network, family, bytes)) return true;
    return false;
}

std::string PeerAddressText(const sockaddr_storage& address) {
    // "?" remains when the family is neither IPv4 nor IPv6, or when inet_ntop fails.
    char text[INET6_ADDRSTRLEN] = "?";
    if (address.ss_family == AF_INET)
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(address).sin_addr, text, sizeof text);
    else if (address.ss_family == AF_INET6)
        ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(address).sin6_addr, text, sizeof text);
    return text;
}

}  // namespace korvex
