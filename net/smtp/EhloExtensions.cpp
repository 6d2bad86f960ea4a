/*
 * Extracts the extension keywords from a positive EHLO reply and skips its greeting line.
 */
#include "net/smtp/EhloExtensions.h"

#include "base/Strings.h"

namespace korvex {

std::vector<std::string> EhloKeywords(std::string_view reply) {
    std::vector<std::string> keywords;
    if (!reply.starts_with("2")) return keywords;
    bool greeting = true;
    for (const std::string& line : Split(reply, '\n')) {
        if (greeting) {
            greeting = false;
            continue;
        }
        // "250-PIPELINING" or "250 SIZE 10240000": the keyword follows the code and its separator.
        if (line.size() < 5) continue;
        // Drops the three-digit code and its separator; lines under five characters carry no
        // keyword and were skipped above.
        const std::string rest = Trimmed(line.substr(4));
        // The keyword ends at the first space or tab, so "250-AUTH PLAIN LOGIN" yields "AUTH".
        const std::string keyword = rest.substr(0, rest.find_first_of(" \t"));
        if (!keyword.empty()) keywords.push_back(UpperCase(keyword));
    }
    return keywords;
}

}  // namespace korvex
