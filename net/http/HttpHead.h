#pragma once
// The head of an HTTP response: status line and header fields, up to the
// empty line. Parsed from the raw bytes received, never from the body.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace korvex {

struct HttpHead {
    std::string statusLine;                    // trimmed
    int status = 0;                            // 0 when the status line holds no three-digit code
    std::optional<size_t> contentLength;       // a valid Content-Length field, when there is one
};

// Where the body starts in bytes received so far: just after the first empty
// line (CR LF CR LF, or LF LF from a careless server); none while incomplete.
std::optional<size_t> HttpBodyStart(std::string_view received);

// Parses the head (the bytes before HttpBodyStart). A Content-Length that is
// not a plain decimal number, or that differs between repeated fields, is
// ignored: the body then runs to the end of the connection.
HttpHead ParseHttpHead(std::string_view head);

}  // namespace korvex
