/*
 * Splits an absolute http or https URL into a scheme flag, host, port and request path, and
 * rebuilds the host[:port] text from those parts. ParseHttpUrl fills an HttpUrl in one pass: first
 * the scheme prefix, then the authority up to the first '/', '?' or '#', then the path with its
 * fragment cut off. Authority reads the finished struct back.
 */
#include "net/http/HttpUrl.h"

#include <algorithm>
#include <cctype>

#include "base/Strings.h"

namespace korvex {

std::string HttpUrl::Authority() const {
    // Host text that holds a colon is taken as IPv6 and gets its brackets back, so "::1" becomes
    // "[::1]".
    const std::string name = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    // The port is left out only when it equals the scheme's default: https on 443 gives "host",
    // and https on 8443 gives "host:8443".
    return port == (https ? 443u : 80u) ? name : name + ":" + std::to_string(port);
}

std::optional<HttpUrl> ParseHttpUrl(std::string_view url) {
    HttpUrl result;
    const std::string lower = LowerCase(url.substr(0, 8));
    if (lower.rfind("http://", 0) == 0) {
        url.remove_prefix(7);
    } else if (lower.rfind("https://", 0) == 0) {
        url.remove_prefix(8);
        result.https = true;
        result.port = 443;
    } else {
        return std::nullopt;
    }
    const size_t pathStart = url.find_first_of("/?#");
    std::string_view authority = url.substr(0, pathStart);
    result.path = pathStart == std::string_view::npos ? "/" : std::string(url.substr(pathStart));
    if (result.path[0] != '/') result.path.insert(0, "/");
    if (const size_t at = result.path.find('#'); at != std::string::npos) result.path.resize(at);
    // user information is never sent: credentials go into headers, not URLs
    if (const size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view portText;
    if (!authority.empty() && authority[0] == '[') {
        const size_t close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        result.host = std::string(authority.substr(1, close - 1));
        if (close + 1 < authority.size()) {
            if (authority[close + 1] != ':') return std::nullopt;
            portText = authority.substr(close + 2);
        }
    } else {
        const size_t colon = authority.find(':');
        result.host = std::string(authority.substr(0, colon));
        if (colon != std::string_view::npos) portText = authority.substr(colon + 1);
    }
    if (result.host.empty()) return std::nullopt;
    if (!portText.empty()) {
        // The five-digit limit keeps stoul in range so it cannot throw, and the check below then
        // refuses 0 and 65536 to 99999.
        if (portText.size() > 5 || !std::all_of(portText.begin(), portText.end(), [](unsigned char c) { return std::isdigit(c); }))
            return std::nullopt;
        const unsigned port = static_cast<unsigned>(std::stoul(std::string(portText)));
        if (port == 0 || port > 65535) return std::nullopt;
        result.port = port;
    }
    return result;
}

}  // namespace korvex
