#include "message/header/HeaderText.h"

#include <algorithm>
#include <cctype>

namespace korvex {

HeaderStart SplitHeaderLine(std::string_view bare) {
    HeaderStart result;
    const size_t colon = bare.find(':');
    if (colon == std::string_view::npos || bare.empty() || bare[0] == ' ' || bare[0] == '\t') return result;
    result.isStart = true;
    result.name = UpperCase(bare.substr(0, colon));
    result.value = bare.substr(colon + 1);
    // A plain loop: find_first_of runs one memchr per character of the name.
    const bool clean = std::none_of(result.name.begin(), result.name.end(),
                                    [](char c) { return c == ';' || c == '.' || c == ',' || c == ' '; });
    result.valid = !result.name.empty() && result.name[0] >= 'A' && result.name[0] <= 'Z' && clean;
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
