/*
 * Parses a list of IPv4 and IPv6 networks with optional prefix lengths and tests addresses against
 * them. The constructor splits the text into entries and keeps each parsed network with its family
 * and prefix; entries it cannot read go into rejected_. Both Contains overloads funnel into
 * matches, which compares the leading prefix bits of each network of the same family.
 */
#include "net/socket/AllowedNetworks.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <charconv>
#include <cstring>

namespace korvex {
namespace {

std::vector<std::string> entries(const std::string& list) {
    std::vector<std::string> out;
    std::string current;
    for (const char c : list + " ") {
        if (c == ' ' || c == ',' || c == ';' || c == '\t' || c == '\r' || c == '\n') {
            if (!current.empty()) out.push_back(current);
            current.clear();
        } else {
            current += c;
        }
    }
    return out;
}

bool prefixMatches(const uint8_t* a, const uint8_t* b, int prefix) {
    const int whole = prefix / 8;
    // Whole bytes are compared first, then the leftover high bits of the next byte: for /20 that
    // is two bytes, then mask 0xf0 on the third.
    if (std::memcmp(a, b, static_cast<size_t>(whole)) != 0) return false;
    const int rest = prefix % 8;
    if (rest == 0) return true;
    const uint8_t mask = static_cast<uint8_t>(0xff << (8 - rest));
    return (a[whole] & mask) == (b[whole] & mask);
}

}  // namespace

AllowedNetworks::AllowedNetworks(const std::string& list) {
    for (const std::string& entry : entries(list)) {
        const size_t slash = entry.find('/');
        const std::string address = entry.substr(0, slash);
        Network network{};
        // Without a prefix an address stands for itself alone: 32 bits for IPv4, 128 for IPv6.
        if (::inet_pton(AF_INET, address.c_str(), network.bytes.data()) == 1) {
            network.family = AF_INET;
            network.prefix = 32;
        } else if (::inet_pton(AF_INET6, address.c_str(), network.bytes.data()) == 1) {
            network.family = AF_INET6;
            network.prefix = 128;
        } else {
            rejected_.push_back(entry);
            continue;
        }
        if (slash != std::string::npos) {
            const std::string bits = entry.substr(slash + 1);
            int prefix = -1;
            const auto [end, error] = std::from_chars(bits.data(), bits.data() + bits.size(), prefix);
            if (error != std::errc() || end != bits.data() + bits.size() || bits.empty() || prefix < 0 ||
                prefix > network.prefix) {
                rejected_.push_back(entry);
                continue;
            }
            network.prefix = prefix;
        }
        networks_.push_back(network);
    }
}

bool AllowedNetworks::matches(int family, const uint8_t* bytes) const {
    for (const Network& network : networks_)
        if (network.family == family && prefixMatches(network.bytes.data(), bytes, network.prefix)) return true;
    return false;
}

bool AllowedNetworks::Contains(const sockaddr_storage& address) const {
    if (address.ss_family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(address);
        return matches(AF_INET, reinterpret_cast<const uint8_t*>(&in.sin_addr));
    }
    if (address.ss_family == AF_INET6) {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
        const auto* bytes = reinterpret_cast<const uint8_t*>(&in6.sin6_addr);
        if (IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr)) return matches(AF_INET, bytes + 12);
        return matches(AF_INET6, bytes);
    }
    // Any other family matches nothing.
    return false;
}

bool AllowedNetworks::Contains(const std::string& address) const {
    sockaddr_storage storage{};
    auto& in = reinterpret_cast<sockaddr_in&>(storage);
    auto& in6 = reinterpret_cast<sockaddr_in6&>(storage);
    if (::inet_pton(AF_INET, address.c_str(), &in.sin_addr) == 1) {
        storage.ss_family = AF_INET;
    } else if (::inet_pton(AF_INET6, address.c_str(), &in6.sin6_addr) == 1) {
        storage.ss_family = AF_INET6;
    } else {
        // Text that is neither IPv4 nor IPv6 is never contained.
        return false;
    }
    return Contains(storage);
}

std::string AddressText(const sockaddr_storage& address) {
    char text[INET6_ADDRSTRLEN] = "";
    if (address.ss_family == AF_INET)
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(address).sin_addr, text, sizeof text);
    else if (address.ss_family == AF_INET6)
        ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(address).sin6_addr, text, sizeof text);
    // Families other than IPv4 and IPv6 give an empty text.
    return text;
}

}  // namespace korvex
