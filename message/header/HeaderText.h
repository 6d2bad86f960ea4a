#pragma once
// Header line helpers shared by the header parser and the rewrites.
#include <string>
#include <string_view>

#include "base/Strings.h"

namespace korvex {

// A header start: the line has ":" and does not begin with a blank or tab.
// name is the upper-cased text before the first ":", value the text after it
// (a view into the line given: it lives as long as that line).
// valid when the name is not empty, starts with "A" to "Z" and contains none
// of ";", blank, ".", ",".
struct HeaderStart {
    bool isStart = false;
    bool valid = false;
    std::string name;
    std::string_view value;
};
HeaderStart SplitHeaderLine(std::string_view bare);

// The headers the service writes and later reads back: X-KORVEX-TARGETADDRESS,
// X-KORVEX-REROUTE, X-KORVEX-SPAMCHECK and every other X-KORVEX-*, the X-IC-*
// family. When line starts such a header (any case, blanks before the ":"
// allowed), "-UNTRUSTED" is put after the name and true returned.
bool RenameServiceHeader(std::string& line);

}  // namespace korvex
