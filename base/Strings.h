#pragma once
// Text helpers with no mail knowledge. One meaning per name: "Trimmed" strips
// white space at both ends, "WithoutLineEnd" only the CR/LF a line ends with.
#include <string>
#include <string_view>
#include <vector>

namespace korvex {

// Without white space (isspace: blank, tab, CR, LF, VT, FF) at both ends.
std::string Trimmed(std::string_view text);
// Without white space at the end.
std::string TrimRight(std::string_view text);
// Without blanks and tabs at both ends (CR and LF stay).
std::string TrimBlanks(std::string_view text);
// Without the CR and LF characters at the end of a received line.
std::string WithoutLineEnd(std::string_view text);

// ASCII case mapping; other bytes (UTF-8 included) are left as they are.
std::string UpperCase(std::string_view text);
std::string LowerCase(std::string_view text);

// Where lowerNeedle (already lower case) first occurs in text, ignoring ASCII
// case; npos when it does not. Copies nothing: the header parser calls it on
// every line of a header.
size_t FindNoCase(std::string_view text, std::string_view lowerNeedle);

// Replaces every occurrence of from (not empty) by to, left to right.
void ReplaceAll(std::string& text, std::string_view from, std::string_view to);

// The pieces between separators; empty pieces are kept ("a,,b" -> a, "", b).
std::vector<std::string> Split(std::string_view text, char separator);

// The text with every control character but the tab (C0, DEL, and C1 as
// UTF-8) replaced by '?': log lines quote senders and subjects of foreign
// mail, whose escape sequences must not reach an admin's terminal.
std::string TerminalSafe(std::string_view text);

// The number of single-character insertions, deletions and substitutions that
// turn a into b, ignoring ASCII case (for "did you mean" suggestions).
size_t EditDistanceNoCase(std::string_view a, std::string_view b);

}  // namespace korvex
