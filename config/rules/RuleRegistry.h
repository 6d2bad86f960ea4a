#pragma once
// The rule list in the settings store: Rules\nRules, one subkey per rule
// (Rules\1..n) and one per condition (Rules\<i>\1..m, count nRuleIFs).
// A missing value or subkey gives the defaults; nothing beyond the counts is
// read, and a save never deletes what lies beyond them.
#include <vector>

#include "config/rules/DisRule.h"
#include "config/store/ProductKey.h"

namespace korvex {

std::vector<DisRule> LoadRules(const ProductKey& product);
void SaveRules(const ProductKey& product, const std::vector<DisRule>& rules);

// The number of rules a store holds (Rules\nRules), for commands that add one.
inline constexpr const char* kRulesSection = "Rules";

}  // namespace korvex
