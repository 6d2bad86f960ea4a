/*
 * Tests rule settings along three paths: saving and loading Rules in the store, the configuration
 * text form, and the korvexctl rule command. The fixture runs RunRuleCommand on the temporary
 * store with cleared output streams. It reads the rules back with a new load, so each check sees
 * what the command wrote.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "config/rules/RuleRegistry.h"
#include "config/text/ConfigurationText.h"
#include "service/ctl/RuleCommands.h"
#include "support/SettingsTestSupport.h"

namespace korvex {
namespace {

using test::TempSettingsStore;
using ::testing::HasSubstr;

class RuleSettings : public ::testing::Test {
protected:
    // Clears both streams first so each check sees only this call's output; returns the command's
    // exit code.
    int rule(std::vector<std::string> args) {
        out.str("");
        err.str("");
        return RunRuleCommand(temp.store(), args, out, err);
    }
    std::vector<DisRule> stored() {
        Korvex_Configuration model(temp.store());
        model.LoadConfiguration(kProductKey);
        return model.Rules;
    }
    TempSettingsStore temp;
    std::ostringstream out, err;
};

// Rules\1 holds nRuleIFs, and its conditions sit one level down as Rules\1\1 and Rules\1\2. The
// same model must also survive ConfigurationText followed by ParseConfigurationText.
TEST_F(RuleSettings, RoundTripThroughStoreAndConfigurationText) {
    Korvex_Configuration model(temp.store());
    test::FillEveryKey(model);
    model.SaveConfiguration(kProductKey);
    EXPECT_EQ(stored(), model.Rules);
    EXPECT_EQ(temp.product().ReadNumber("Rules\\1", "nRuleIFs", 0), 2u);
    EXPECT_EQ(temp.product().ReadText("Rules\\1\\2", "IF_Parameter", ""), "price");

    Korvex_Configuration parsed(temp.store());
    ASSERT_TRUE(ParseConfigurationText(ConfigurationText(model), parsed));
    EXPECT_EQ(parsed.Rules, model.Rules);
}

// A rule and a condition with no stored values get the name "noname" and the stop flag set, and
// the condition equals a default DisRuleIF, whose parameter is "unknown".
TEST_F(RuleSettings, MissingValuesTakeTheDefaults) {
    const ProductKey product = temp.product();
    product.WriteNumber("Rules", "nRules", 1);
    product.WriteNumber("Rules\\1", "nRuleIFs", 1);
    const std::vector<DisRule> rules = stored();
    ASSERT_EQ(rules.size(), 1u);
    EXPECT_EQ(rules[0].Name, "noname");
    EXPECT_TRUE(rules[0].Stop_Rule_Processing_here);
    ASSERT_EQ(rules[0].conditions.size(), 1u);
    EXPECT_EQ(rules[0].conditions[0], DisRuleIF{});
    EXPECT_EQ(rules[0].conditions[0].IF_Parameter, "unknown");
}

// --all gives connected_by 1 and --continue clears the stop flag. --if-not sets the first
// DisRuleIF field, and --text-below 50 sets the fourth with size 50. Each change sets General
// Updated to 1. Remove matches names regardless of case and drops the sub key of the last rule,
// and an unknown rule gives exit code 1.
TEST_F(RuleSettings, KorvexctlAddsListsMovesAndRemoves) {
    ASSERT_EQ(rule({"add", "--name", "sales", "--if", "to:sales@", "--if-not", "subject:[spam]", "--all",
                    "--redirect", "desk@corp.example", "--continue"}),
              0)
        << err.str();
    ASSERT_EQ(rule({"add", "--name", "junk", "--if", "text:casino", "--text-below", "50", "--delete"}), 0) << err.str();
    std::vector<DisRule> rules = stored();
    ASSERT_EQ(rules.size(), 2u);
    EXPECT_EQ(rules[0].connected_by, 1u);
    EXPECT_FALSE(rules[0].Stop_Rule_Processing_here);
    EXPECT_EQ(rules[0].conditions[1], (DisRuleIF{true, IfSubject, "[spam]", false, 0}));
    EXPECT_EQ(rules[1].conditions[0], (DisRuleIF{false, IfText, "casino", true, 50}));
    EXPECT_EQ(rules[1].THEN, ThenDelete);
    EXPECT_EQ(temp.product().ReadNumber("General", "Updated", 0), 1u);

    ASSERT_EQ(rule({"list"}), 0);
    EXPECT_THAT(out.str(), HasSubstr("1: sales: if TO contains 'sales@' and SUBJECT lacks '[spam]' then redirect to "
                                     "desk@corp.example, continue"));
    EXPECT_THAT(out.str(), HasSubstr("2: junk: if text contains 'casino' (below 50 KiB) then delete, stop"));

    ASSERT_EQ(rule({"move", "2", "1"}), 0) << err.str();
    EXPECT_EQ(stored()[0].Name, "junk");
    ASSERT_EQ(rule({"remove", "SALES"}), 0) << err.str();
    EXPECT_EQ(stored().size(), 1u);
    EXPECT_FALSE(temp.store().KeyExists("HKEY_LOCAL_MACHINE\\SOFTWARE\\Korvex\\Rules\\2"));
    EXPECT_EQ(rule({"remove", "7"}), 1);
}

// Exit code 2 is expected for a rule with no condition, a "body" condition, a redirect to
// "nobody", and copy combined with delete. None of them is stored. --help prints the usage and
// returns 0.
TEST_F(RuleSettings, KorvexctlRefusesIncompleteRulesAndExplainsItself) {
    EXPECT_EQ(rule({"add", "--name", "x", "--delete"}), 2);
    EXPECT_EQ(rule({"add", "--name", "x", "--if", "body:x", "--delete"}), 2);
    EXPECT_EQ(rule({"add", "--name", "x", "--if", "to:x", "--redirect", "nobody"}), 2);
    EXPECT_EQ(rule({"add", "--name", "x", "--if", "to:x", "--copy", "a@b.example", "--delete"}), 2);
    EXPECT_TRUE(stored().empty());
    EXPECT_EQ(rule({"add", "--help"}), 0);
    EXPECT_THAT(out.str(), HasSubstr("korvexctl rule add --name NAME"));
}

}  // namespace
}  // namespace korvex
