#pragma once
// What each scalar setting means, in one sentence, for the manual page
// korvex-settings(5). Kept beside the key table rather than in it, so that the
// table rows stay short; the page lists the keys of the table, so a key
// without a sentence here still appears (marked undocumented).
#include <string>
#include <utility>
#include <vector>

namespace korvex {

// The sentence for section\name (compared without regard to case); "" when
// none is written yet.
std::string SettingKeyMeaning(const std::string& section, const std::string& name);

// Every section\name that has a sentence (for the check that none is stale).
std::vector<std::pair<std::string, std::string>> DocumentedSettingKeys();

}  // namespace korvex
