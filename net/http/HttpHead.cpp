/*
 * Finds where an HTTP response head ends and parses it. HttpBodyStart returns the index after the
 * first empty line, in CR LF or bare LF form. ParseHttpHead splits on LF, takes the first line as
 * the status line, and reads only Content-Length fields. It drops the length when any of them is
 * malformed or when repeated ones disagree.
 */
#include "net/http/HttpHead.h"

#include <algorithm>
#include <cctype>

#include "base/Strings.h"

namespace korvex {
namespace {

bool allDigits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
}

// "HTTP/1.1 404 Not Found" -> 404.
int statusCode(std::string_view line) {
    const size_t blank = line.find(' ');
    // The line must begin with "HTTP/" and contain a blank, or the code is 0.
    if (line.rfind("HTTP/", 0) != 0 || blank == std::string_view::npos) return 0;
    const std::string_view code = line.substr(blank + 1, 3);
    if (code.size() != 3 || !allDigits(code)) return 0;
    // "HTTP/1.1 404 Not Found" has its blank at 8, code "404" and a blank at 12, giving 404;
    // "HTTP/1.1 4040" gives 0.
    if (line.size() > blank + 4 && line[blank + 4] != ' ') return 0;
    return std::stoi(std::string(code));
}

}  // namespace

std::optional<size_t> HttpBodyStart(std::string_view received) {
    const size_t crlf = received.find("\r\n\r\n");
    const size_t lf = received.find("\n\n");
    if (crlf == std::string_view::npos && lf == std::string_view::npos) return std::nullopt;
    // The earlier empty line wins: "A\n\nB" gives 3, and "A\r\n\r\nB" gives 5.
    if (lf != std::string_view::npos && (crlf == std::string_view::npos || lf < crlf)) return lf + 2;
    return crlf + 4;
}

HttpHead ParseHttpHead(std::string_view head) {
    HttpHead result;
    bool lengthConflict = false;
    bool first = true;
    for (const std::string& raw : Split(head, '\n')) {
        const std::string line = WithoutLineEnd(raw);
        if (first) {
            result.statusLine = Trimmed(line);
            result.status = statusCode(result.statusLine);
            first = false;
            continue;
        }
        const size_t colon = line.find(':');
        if (colon == std::string::npos || LowerCase(Trimmed(line.substr(0, colon))) != "content-length") continue;
        const std::string value = Trimmed(line.substr(colon + 1));
        // 20 digits would overflow; no body we accept comes near that.
        if (!allDigits(value) || value.size() > 18) {
            lengthConflict = true;
            continue;
        }
        const size_t length = std::stoull(value);
        // A repeated field with the same value, such as "5" twice, keeps 5.
        if (result.contentLength && *result.contentLength != length) lengthConflict = true;
        result.contentLength = length;
    }
    if (lengthConflict) result.contentLength.reset();
    return result;
}

}  // namespace korvex
