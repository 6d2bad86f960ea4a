#pragma once
// The parts of an absolute http:// or https:// URL that a fetch needs.
#include <optional>
#include <string>
#include <string_view>

namespace korvex {

struct HttpUrl {
    bool https = false;
    std::string host;    // name, IPv4 text, or IPv6 text without its brackets
    unsigned port = 80;  // 80 or 443 unless the URL names one
    std::string path;    // "/..." with the query, never empty
    // host, or host:port when the port is not the scheme's default ("[::1]:8080" for IPv6).
    std::string Authority() const;
};

// The URL's parts; none for another scheme, an empty host, or a port that is
// not a number from 1 to 65535. The scheme is matched without regard to case.
std::optional<HttpUrl> ParseHttpUrl(std::string_view url);

}  // namespace korvex
