#include "message/header/HeaderText.h"

#include <cctype>

namespace korvex {

HeaderStart SplitHeaderLine(std::string_view bare) {
    HeaderStart result;
    const size_t colon = bare.find(':');
    if (colon == std::string_view::npos || bare.empty() || bare[0] == ' ' || bare[0] == '\t') return result;
    result.isStart = true;
    result.name = UpperCase(bare.substr(0, colon));
    result.value = std::string(bare.substr(colon + 1));
    result.valid = !result.name.empty() && result.name[0] >= 'A' && result.name[0] <= 'Z' &&
                   result.name.find_first_of(";., ") == std::string::npos;
    return result;
}

}  // namespace korvex
