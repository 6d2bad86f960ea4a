#pragma once
// The rules' part of the configuration text, shared by its writer and reader
// (V is their field visitor: Count, Number, Text). Per rule: Name,
// connected_by, THEN, THEN_Parameter, Stop_Rule_Processing_here, the
// condition count, then per condition IFtype, IF_Parameter, Invert,
// CheckTextIfSmaller, CheckTextIfSmallerThan.
#include <cstdint>
#include <vector>

#include "config/rules/DisRule.h"

namespace korvex {

namespace ruletext {
template <class V>
void number(V& v, uint32_t& n) {
    int64_t wide = n;
    v.Number(wide, false);
    n = static_cast<uint32_t>(wide);
}
template <class V>
void flag(V& v, bool& b) {
    int64_t wide = b ? 1 : 0;
    v.Number(wide, false);
    b = wide != 0;
}
}  // namespace ruletext

// The fields one rule and one condition take at the least: a count the rest
// of a text cannot hold is refused before anything is sized by it.
inline constexpr size_t kRuleFields = 6;
inline constexpr size_t kConditionFields = 5;

template <class V>
void WalkRules(V& v, std::vector<DisRule>& rules) {
    rules.resize(v.Count(rules.size(), kRuleFields));
    for (DisRule& rule : rules) {
        v.Text(rule.Name);
        ruletext::number(v, rule.connected_by);
        ruletext::number(v, rule.THEN);
        v.Text(rule.THEN_Parameter);
        ruletext::flag(v, rule.Stop_Rule_Processing_here);
        rule.conditions.resize(v.Count(rule.conditions.size(), kConditionFields));
        for (DisRuleIF& c : rule.conditions) {
            ruletext::number(v, c.IFtype);
            v.Text(c.IF_Parameter);
            ruletext::flag(v, c.Invert);
            ruletext::flag(v, c.CheckTextIfSmaller);
            ruletext::number(v, c.CheckTextIfSmallerThan);
        }
    }
}

}  // namespace korvex
