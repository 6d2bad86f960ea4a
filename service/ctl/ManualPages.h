#pragma once
// The parts of the manual pages that are derived from the program itself, so
// that the pages cannot drift from it: korvex-settings(5) from the key table,
// the command list of korvexctl(8) from korvexctl's own usage text.
#include <string>

namespace korvex {

// The whole page korvex-settings(5) in roff: every row of the key table, by
// section, with its type, default and meaning.
std::string SettingsManualPage(const std::string& version);

// The command list of korvexctl(8) in roff (.TP entries) from the text that
// "korvexctl --help" prints: "  USAGE" lines followed by "      HELP" lines.
std::string CtlCommandsRoff(const std::string& usageText);

// text safe in a roff body line: backslashes doubled as \e, a leading dot or
// quote guarded, hyphens as \-.
std::string RoffEscaped(const std::string& text);

}  // namespace korvex
