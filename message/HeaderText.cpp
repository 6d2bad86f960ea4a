/*
 * Byte-wise text helpers: case mapping, trimming, in-place replacement, and splitting a header
 * line into upper-cased name and raw value.
 */
#include "message/HeaderText.h"

#include <cctype>

namespace korvex {

std::string UpperCase(std::string_view text) {
    std::string out(text);
    // The cast to unsigned char keeps bytes of 0x80 and above out of toupper's negative-argument
    // case.
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

std::string LowerCase(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string TrimRight(std::string_view text) {
    size_t end = text.size();
    while (end > 0 && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
    return std::string(text.substr(0, end));
}

std::string TrimBlanks(std::string_view text) {
    size_t start = 0;
    while (start < text.size() && (text[start] == ' ' || text[start] == '\t')) ++start;
    size_t end = text.size();
    while (end > start && (text[end - 1] == ' ' || text[end - 1] == '\t')) --end;
    return std::string(text.substr(start, end - start));
}

void ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
    if (from.empty()) return;
    // Searching resumes past the inserted text, so a replacement that contains from is not found
    // again: ReplaceAll on "aa" with "a" to "ba" gives "baa", then "baba", and stops.
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

HeaderStart SplitHeaderLine(std::string_view bare) {
    HeaderStart result;
    const size_t colon = bare.find(':');
    // A continuation line (leading blank or tab) or a line without a colon is not a header start.
    if (colon == std::string_view::npos || bare.empty() || bare[0] == ' ' || bare[0] == '\t') return result;
    result.isStart = true;
    result.name = UpperCase(bare.substr(0, colon));
    result.value = std::string(bare.substr(colon + 1));
    // "x-Mailer: foo" gives name "X-MAILER" and value " foo", with the leading blank kept; "Bad
    // Name: x" is a start but not valid.
    result.valid = !result.name.empty() && result.name[0] >= 'A' && result.name[0] <= 'Z' &&
                   result.name.find_first_of(";., ") == std::string::npos;
    return result;
}

}  // namespace korvex
