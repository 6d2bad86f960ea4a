#include "message/header/HeaderText.h"

#include <algorithm>
#include <cctype>

namespace korvex {

HeaderStart SplitHeaderLine(std::string_view bare) {
    HeaderStart result;
    // a continuation line: no search for the colon
    if (bare.empty() || bare[0] == ' ' || bare[0] == '\t') return result;
    const size_t colon = bare.find(':');
    if (colon == std::string_view::npos) return result;
    result.isStart = true;
    result.value = bare.substr(colon + 1);
    // One pass over the name through a table: upper case, and the characters
    // no header name has. Runs for every header line of every message.
    static const auto table = [] {
        struct {
            char upper[256];
            bool foreign[256];
        } t{};
        for (int c = 0; c < 256; ++c) {
            t.upper[c] = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
            t.foreign[c] = c == ';' || c == '.' || c == ',' || c == ' ';
        }
        return t;
    }();
    result.name.resize(colon);
    bool foreign = colon == 0;
    for (size_t i = 0; i < colon; ++i) {
        const auto c = static_cast<unsigned char>(bare[i]);
        result.name[i] = table.upper[c];
        foreign |= table.foreign[c];
    }
    result.valid = !foreign && result.name[0] >= 'A' && result.name[0] <= 'Z';
    return result;
}

namespace {

constexpr std::string_view kServiceHeaderPrefixes[] = {"X-KORVEX-", "X-IC-"};

}  // namespace

bool RenameServiceHeader(std::string& line) {
    if (line.empty() || line[0] == ' ' || line[0] == '\t') return false;
    const size_t colon = line.find(':');
    if (colon == std::string::npos) return false;
    const std::string name = TrimRight(line.substr(0, colon));
    const std::string upper = UpperCase(name);
    for (std::string_view prefix : kServiceHeaderPrefixes) {
        if (upper.starts_with(prefix) && !upper.ends_with("-UNTRUSTED")) {
            line.insert(name.size(), "-UNTRUSTED");
            return true;
        }
    }
    return false;
}

}  // namespace korvex
