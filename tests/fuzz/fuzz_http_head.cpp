// An HTTP response head as a download server sends it, and the URL parser:
// the first input line is the URL, the rest the bytes received.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "net/http/HttpHead.h"
#include "net/http/HttpUrl.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace korvex;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const size_t lineEnd = input.find('\n');
    const std::string_view url = input.substr(0, lineEnd);
    const std::string_view received = lineEnd == std::string_view::npos ? std::string_view() : input.substr(lineEnd + 1);
    if (const auto parsed = ParseHttpUrl(url)) {
        if (parsed->host.empty() || !parsed->path.starts_with("/")) __builtin_trap();
        if (parsed->port < 1 || parsed->port > 65535) __builtin_trap();
        parsed->Authority();
    }
    const auto bodyStart = HttpBodyStart(received);
    if (bodyStart && *bodyStart > received.size()) __builtin_trap();
    const HttpHead head = ParseHttpHead(received.substr(0, bodyStart.value_or(received.size())));
    if (head.status < 0 || head.status > 999) __builtin_trap();  // three digits or none
    return 0;
}
