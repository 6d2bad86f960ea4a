#pragma once
// Small text helpers shared by the header parser and the rewrites.
#include <string>
#include <string_view>

namespace korvex {

std::string UpperCase(std::string_view text);
std::string LowerCase(std::string_view text);
// Without blanks and tabs at both ends / at the end.
std::string TrimBlanks(std::string_view text);
std::string TrimRight(std::string_view text);
void ReplaceAll(std::string& text, std::string_view from, std::string_view to);

// A header start: the line has ":" and does not begin with a blank or tab.
// name is the upper-cased text before the first ":", value the text after it.
// valid when the name is not empty, starts with "A" to "Z" and contains none
// of ";", blank, ".", ",".
struct HeaderStart {
    bool isStart = false;
    bool valid = false;
    std::string name;
    std::string value;
};
HeaderStart SplitHeaderLine(std::string_view bare);

}  // namespace korvex
