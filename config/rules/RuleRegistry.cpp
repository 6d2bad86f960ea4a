/*
 * Moves the rule list between the settings store and DisRule values. LoadRules reads Rules\nRules,
 * then each rule's values and its nRuleIFs conditions through loadCondition; SaveRules writes the
 * same layout back with saveCondition. Rules and conditions are numbered from 1 in the store and
 * from 0 in the vectors.
 */
#include "config/rules/RuleRegistry.h"

#include <string>

#include "config/model/ListSettings.h"
#include "config/store/ccRegistry_Key.h"

namespace korvex {
namespace {

std::string rulePath(size_t rule) { return std::string(kRulesSection) + "\\" + std::to_string(rule); }
std::string conditionPath(size_t rule, size_t condition) {
    return rulePath(rule) + "\\" + std::to_string(condition);
}

DisRuleIF loadCondition(ccRegistry_Key& key) {
    DisRuleIF c;
    // Each read falls back to the field's current value, the DisRuleIF default, when the value is
    // missing.
    c.IFtype = key.ReadDWORD("IFtype", c.IFtype);
    c.IF_Parameter = key.ReadString("IF_Parameter", c.IF_Parameter);
    c.Invert = key.ReadDWORD("Invert", c.Invert) != 0;
    c.CheckTextIfSmaller = key.ReadDWORD("CheckTextIfSmaller", c.CheckTextIfSmaller) != 0;
    c.CheckTextIfSmallerThan = key.ReadDWORD("CheckTextIfSmallerThan", c.CheckTextIfSmallerThan);
    return c;
}

void saveCondition(ccRegistry_Key& key, const DisRuleIF& c) {
    WriteNumberValue(key, "IFtype", c.IFtype);
    WriteTextValue(key, "IF_Parameter", c.IF_Parameter);
    WriteNumberValue(key, "Invert", c.Invert);
    WriteNumberValue(key, "CheckTextIfSmaller", c.CheckTextIfSmaller);
    WriteNumberValue(key, "CheckTextIfSmallerThan", c.CheckTextIfSmallerThan);
}

}  // namespace

std::vector<DisRule> LoadRules(const ProductKey& product) {
    std::vector<DisRule> rules;
    // The stored count passes through BoundedListCount, given the value's path, before any rule
    // subkey is opened.
    const uint32_t count = BoundedListCount(product.ReadNumber(kRulesSection, "nRules", 0), "Rules\\nRules");
    for (uint32_t i = 1; i <= count; ++i) {
        ccRegistry_Key key = product.Section(rulePath(i));
        DisRule rule;
        rule.Name = key.ReadString("Name", rule.Name);
        rule.connected_by = key.ReadDWORD("connected_by", rule.connected_by);
        rule.THEN = key.ReadDWORD("THEN", rule.THEN);
        rule.THEN_Parameter = key.ReadString("THEN_Parameter", rule.THEN_Parameter);
        // The literal 1 matches the struct default true, so a rule without this value stops
        // processing after it fires.
        rule.Stop_Rule_Processing_here = key.ReadDWORD("Stop_Rule_Processing_here", 1) != 0;
        const uint32_t conditions = BoundedListCount(key.ReadDWORD("nRuleIFs", 0), rulePath(i) + "\\nRuleIFs");
        for (uint32_t j = 1; j <= conditions; ++j) {
            // Condition j of rule i lives at Rules\i\j, for example Rules\2\1.
            ccRegistry_Key condition = product.Section(conditionPath(i, j));
            rule.conditions.push_back(loadCondition(condition));
        }
        rules.push_back(std::move(rule));
    }
    return rules;
}

void SaveRules(const ProductKey& product, const std::vector<DisRule>& rules) {
    for (size_t i = 0; i < rules.size(); ++i) {
        const DisRule& rule = rules[i];
        // rules[0] is saved as Rules\1, the index LoadRules reads first.
        ccRegistry_Key key = product.CreateSection(rulePath(i + 1));
        WriteTextValue(key, "Name", rule.Name);
        WriteNumberValue(key, "connected_by", rule.connected_by);
        WriteNumberValue(key, "THEN", rule.THEN);
        WriteTextValue(key, "THEN_Parameter", rule.THEN_Parameter);
        WriteNumberValue(key, "Stop_Rule_Processing_here", rule.Stop_Rule_Processing_here);
        WriteNumberValue(key, "nRuleIFs", static_cast<uint32_t>(rule.conditions.size()));
        for (size_t j = 0; j < rule.conditions.size(); ++j) {
            ccRegistry_Key condition = product.CreateSection(conditionPath(i + 1, j + 1));
            saveCondition(condition, rule.conditions[j]);
        }
    }
    // nRules is written only after every rule and condition subkey has been written.
    product.WriteNumber(kRulesSection, "nRules", static_cast<uint32_t>(rules.size()));
}

}  // namespace korvex
