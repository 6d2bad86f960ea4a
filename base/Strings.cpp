/*
 * Byte-level text helpers. The four trimming functions share one template that strips matching
 * characters from the end and, if asked, from the front. Case handling maps only ASCII letters,
 * and the search, split, replace, escaping and edit-distance routines take string_view input.
 */
#include "base/Strings.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace korvex {
namespace {

// The cast keeps bytes above 0x7F from reaching isspace as negative values, which it does not
// accept.
bool isSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }
bool isBlank(char c) { return c == ' ' || c == '\t'; }
bool isLineEnd(char c) { return c == '\r' || c == '\n'; }
char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

template <typename Pred>
std::string trimEnds(std::string_view text, Pred strip, bool front) {
    size_t begin = 0, end = text.size();
    if (front)
        while (begin < end && strip(text[begin])) ++begin;
    while (end > begin && strip(text[end - 1])) --end;
    // Example: WithoutLineEnd("ok\r\n") gives "ok"; text made only of stripped characters gives an
    // empty string.
    return std::string(text.substr(begin, end - begin));
}

}  // namespace

std::string Trimmed(std::string_view text) { return trimEnds(text, isSpace, true); }
std::string TrimRight(std::string_view text) { return trimEnds(text, isSpace, false); }
std::string TrimBlanks(std::string_view text) { return trimEnds(text, isBlank, true); }
std::string WithoutLineEnd(std::string_view text) { return trimEnds(text, isLineEnd, false); }

std::string UpperCase(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

std::string LowerCase(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = asciiLower(c);
    return out;
}

size_t FindNoCase(std::string_view text, std::string_view lowerNeedle) {
    if (lowerNeedle.empty()) return 0;
    if (text.size() < lowerNeedle.size()) return std::string_view::npos;
    const char first = lowerNeedle[0];
    const char firstUpper = first >= 'a' && first <= 'z' ? static_cast<char>(first - 'a' + 'A') : first;
    // last is the final start where the needle still fits, so memchr stops there and text[at + i]
    // never reads past the end.
    const size_t last = text.size() - lowerNeedle.size();
    // memchr finds the candidates for the first character: most lines hold few
    const auto next = [&](size_t from, char c) {
        const void* hit = std::memchr(text.data() + from, c, last + 1 - from);
        return hit == nullptr ? std::string_view::npos : static_cast<size_t>(static_cast<const char*>(hit) - text.data());
    };
    size_t lower = next(0, first);
    // Two candidate streams, for the lower and upper form of the first character; a non-letter has
    // no upper form.
    size_t upper = firstUpper == first ? std::string_view::npos : next(0, firstUpper);
    while (lower != std::string_view::npos || upper != std::string_view::npos) {
        // Taking the nearer candidate keeps the result the leftmost match: "xHeLLo" with "hello"
        // finds no 'h', an 'H' at 1, and matches there.
        const size_t at = std::min(lower, upper);
        size_t i = 1;
        while (i < lowerNeedle.size() && asciiLower(text[at + i]) == lowerNeedle[i]) ++i;
        if (i == lowerNeedle.size()) return at;
        if (at == last) break;
        if (at == lower) lower = next(at + 1, first);
        else upper = next(at + 1, firstUpper);
    }
    return std::string_view::npos;
}

void ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
    if (from.empty()) return;
    // The search resumes after the inserted text, so it is never rescanned: "a" to "aa" in "aa"
    // gives "aaaa" and stops.
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

std::vector<std::string> Split(std::string_view text, char separator) {
    std::vector<std::string> pieces;
    for (;;) {
        const size_t at = text.find(separator);
        // substr with npos takes the rest, so "" gives one empty piece and "a," gives "a" and "".
        pieces.emplace_back(text.substr(0, at));
        if (at == std::string_view::npos) return pieces;
        text.remove_prefix(at + 1);
    }
}

std::string TerminalSafe(std::string_view text) {
    std::string safe;
    safe.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // C1 controls U+0080 to U+009F are encoded as 0xC2 then 0x80 to 0x9F; both bytes become
        // one '?', while other high bytes pass through.
        const bool c1 = c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                        static_cast<unsigned char>(text[i + 1]) <= 0x9F;
        if (c1) {
            safe += '?';
            ++i;
        } else if ((c < 0x20 && c != '\t') || c == 0x7F) {
            safe += '?';
        } else {
            safe += static_cast<char>(c);
        }
    }
    return safe;
}

size_t EditDistanceNoCase(std::string_view a, std::string_view b) {
    // one row of the classic table at a time
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        // diagonal keeps the previous row's value at j - 1 before it is overwritten, so memory
        // grows only with b.
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            const bool same = asciiLower(a[i - 1]) == asciiLower(b[j - 1]);
            const size_t next = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (same ? 0 : 1)});
            diagonal = row[j];
            row[j] = next;
        }
    }
    // Example: "From" and "form" compare as "from" and "form" and give 2 substitutions.
    return row[b.size()];
}

}  // namespace korvex
