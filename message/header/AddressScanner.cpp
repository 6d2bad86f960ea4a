/*
 * Turns header text into e-mail addresses. Quoted strings are removed and the rest is lower-cased,
 * then tokens of allowed characters are cut out, trimmed of characters that may not begin or end
 * an address, and kept when acceptable approves their shape. ParseReceivedFor splits Received text
 * into words and runs that scanner on each word that follows "for". The IPv4 search is separate
 * and works on the raw text.
 */
#include "message/header/AddressScanner.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace korvex {
namespace {

// Printable ASCII without blanks and without the characters that separate or enclose addresses.
bool mayOccur(unsigned char c) {
    if (c < 0x21 || c > 0x7e) return false;
    return std::strchr("\"(),:;<>?[\\]|", c) == nullptr;
}

// A subset of mayOccur that also leaves out symbols allowed inside an address but not at either
// end of a token.
bool mayStartOrEnd(unsigned char c) {
    return mayOccur(c) && std::strchr("!#$%&'*/=~", c) == nullptr;
}

bool edgeOf(char c, const char* set) { return std::strchr(set, c) != nullptr; }

bool acceptable(const std::string& token) {
    const size_t at = token.find('@');
    // Needs a non-empty local part and domain, e.g. "@a.de" and "a@" both fail.
    if (at == std::string::npos || at == 0 || at + 1 == token.size()) return false;
    const std::string local = token.substr(0, at);
    const std::string domain = token.substr(at + 1);
    if (domain.find('@', 1) != std::string::npos) return false;
    if (domain.find('.', 1) == std::string::npos) return false;
    if (edgeOf(domain.front(), "_-.") || edgeOf(domain.back(), "_-.")) return false;
    if (local.front() == '.' || local.back() == '.') return false;
    return true;
}

// The text lower-cased, without the characters of quoted strings.
std::string withoutQuotedStrings(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool quoted = false;
    for (char c : text) {
        if (quoted) {
            // Inside quotes every character is dropped; a closing quote or a backslash ends the
            // quoted part.
            if (c == '"' || c == '\\') quoted = false;
            continue;
        }
        if (c == '"') {
            quoted = true;
            continue;
        }
        out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return out;
}

}  // namespace

std::vector<std::string> ScanAddresses(std::string_view text) {
    const std::string clean = withoutQuotedStrings(text);
    std::vector<std::string> result;
    size_t i = 0;
    while (i < clean.size()) {
        while (i < clean.size() && !mayStartOrEnd(static_cast<unsigned char>(clean[i]))) ++i;
        // The token starts at a character that may start an address; the next loop takes every
        // character that may occur, so i always moves forward.
        const size_t start = i;
        while (i < clean.size() && mayOccur(static_cast<unsigned char>(clean[i]))) ++i;
        std::string token = clean.substr(start, i - start);
        while (!token.empty() && !mayStartOrEnd(static_cast<unsigned char>(token.back()))) token.pop_back();
        if (!token.empty() && acceptable(token)) result.push_back(std::move(token));
    }
    return result;
}

std::string ScanAddressesJoined(std::string_view text) {
    std::string joined;
    for (const auto& address : ScanAddresses(text)) joined += address + " ";
    return joined;
}

// Words are cut at blanks, tabs, colons, parentheses and brackets; "for" starts collecting and any
// word of kEndsFor stops it.
std::string ParseReceivedFor(std::string_view text) {
    static constexpr const char* kEndsFor[] = {"envelope-sender", "envelope-from", "sender",
                                               "smtp-auth", "env-from"};
    std::string result;
    bool afterFor = false;
    size_t i = 0;
    while (i < text.size()) {
        const size_t start = i;
        while (i < text.size() && !std::strchr(" \t:()[]", text[i])) ++i;
        const std::string word(text.substr(start, i - start));
        // Steps over the separator, so runs of separators only give empty words, which are
        // skipped.
        if (i < text.size()) ++i;
        if (word.empty()) continue;
        if (word == "for") afterFor = true;
        for (const char* end : kEndsFor)
            if (word == end) afterFor = false;
        const std::string found = ScanAddressesJoined(word);
        if (!found.empty() && afterFor) result += found + " ";
    }
    return result;
}

std::vector<std::string> FindIPv4Addresses(std::string_view text) {
    std::vector<std::string> result;
    AppendIPv4Addresses(text, result);
    return result;
}

void AppendIPv4Addresses(std::string_view text, std::vector<std::string>& result) {
    // Most header lines hold no dot at all: one memchr instead of a scan.
    if (text.find('.') == std::string_view::npos) return;
    auto digitOrDot = [](char c) { return (c >= '0' && c <= '9') || c == '.'; };
    size_t i = 0;
    while (i < text.size()) {
        if (!digitOrDot(text[i])) {
            ++i;
            continue;
        }
        const size_t start = i;
        while (i < text.size() && digitOrDot(text[i])) ++i;
        const std::string_view run = text.substr(start, i - start);
        if (run.size() < 7 || run.find('.') == std::string_view::npos) continue;  // no room for a.b.c.d
        int parts = 0;
        bool valid = true;
        size_t p = 0;
        while (valid) {
            const size_t dot = run.find('.', p);
            const std::string_view part = run.substr(p, dot == std::string_view::npos ? run.npos : dot - p);
            int value = 0;
            // Clamped at 1000 so long digit runs cannot overflow; a clamped part always fails the
            // 255 test.
            for (char c : part) value = std::min(value * 10 + (c - '0'), 1000);
            // An empty part also fails, so a run with a trailing dot such as "1.2.3.4." is
            // dropped.
            valid = !part.empty() && value <= 255;
            ++parts;
            if (dot == std::string_view::npos) break;
            p = dot + 1;
        }
        if (valid && parts == 4) result.emplace_back(run);
    }
}

}  // namespace korvex
