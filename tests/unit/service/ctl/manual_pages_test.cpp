// The generated parts of the manual pages follow the program: every key of
// the table with its default, every command of korvexctl --help.
#include <gtest/gtest.h>

#include <sstream>

#include "config/model/SettingKeyMeanings.h"
#include "config/model/SettingKeys.h"
#include "service/ctl/Korvexctl.h"
#include "service/ctl/ManualPages.h"

namespace korvex {
namespace {

// The key's entry is searched for only from its section heading onward. An entry that appears only
// before its own heading therefore fails. The trailing "\n(" requires the parenthesised type line
// to follow the name directly.
TEST(SettingsManualPage, ListsEveryKeyOfTheTableUnderItsSection) {
    const std::string page = SettingsManualPage("9.9");
    for (const SettingKey& key : SettingKeys()) {
        // Section and key names are escaped the same way the page escapes them. Otherwise a name
        // containing a backslash, a dash or a leading dot would never be found.
        const size_t section = page.find(".SH \"SECTION " + RoffEscaped(key.section) + "\"\n");
        // ASSERT ends the test at the first missing section, because a search starting from npos
        // would say nothing.
        ASSERT_NE(section, std::string::npos) << "no section " << key.section;
        EXPECT_NE(page.find(".B " + RoffEscaped(key.name) + "\n(", section), std::string::npos)
            << key.section << "\\" << key.name << " missing";
    }
}

// Each expected entry fixes the exact layout: a .B line with the name, then the type and default
// in brackets, then .br and the meaning. The Enable_Header17 entry is checked only as a prefix of
// its sentence.
TEST(SettingsManualPage, GivesTypeDefaultAndMeaning) {
    const std::string page = SettingsManualPage("9.9");
    for (const char* entry :
         {".B Port\n(number; default 25)\n.br\nSMTP port of that server.\n",
          ".B Virus_Operator\n(text; default the value of SMTP Postmaster)\n",
          ".B LDAP_BindPassword\n(password, stored scrambled, never shown; default empty)\n",
          ".B Enable_Header17\n(switch, 0 or 1; default 1)\n.br\nTake recipients from entry 17 of",
          ".B SpamSubjectTag\n(text; default \"[SPAM]\")\n"})
        EXPECT_NE(page.find(entry), std::string::npos) << "missing:\n" << entry;
}

// A sentence for a key the table no longer has would describe nothing.
TEST(SettingKeyMeanings, EveryMeaningBelongsToAKeyOfTheTable) {
    // FindSettingKey gives nullptr for a section and name the key table does not contain.
    for (const auto& [section, name] : DocumentedSettingKeys())
        EXPECT_NE(FindSettingKey(section, name), nullptr) << section << "\\" << name << " is not in the key table";
}

// The same help text is fed to CtlCommandsRoff and also used as the reference list. A command
// added to the help without a matching entry therefore fails.
TEST(CtlCommandsRoff, EveryCommandOfTheHelpBecomesAnEntry) {
    std::ostringstream usage;
    PrintKorvexctlUsage(usage);
    const std::string roff = CtlCommandsRoff(usage.str());
    std::istringstream lines(usage.str());
    int commands = 0;
    for (std::string line; std::getline(lines, line);) {
        // A command line is indented by exactly two spaces. Unindented headings and lines with
        // three or more leading spaces are skipped.
        if (!line.starts_with("  ") || line.starts_with("   ")) continue;
        ++commands;
        // substr(2) drops the indent, so the whole rest of the line must reappear, escaped, as a
        // .TP/.B tag.
        EXPECT_NE(roff.find(".TP\n.B " + RoffEscaped(line.substr(2)) + "\n"), std::string::npos) << line;
    }
    // Without this check, a filter that matched no line would let the loop pass without testing
    // anything.
    EXPECT_GT(commands, 10);
    // A concrete command whose dashes must come out as \- in roff.
    EXPECT_NE(roff.find("doctor [\\-\\-login]"), std::string::npos) << roff;
}

// A backslash becomes \e. A leading dot or apostrophe is preceded by \&, so roff does not read the
// line as a request. Every hyphen becomes \-.
TEST(RoffEscaped, GuardsControlCharacters) {
    EXPECT_EQ(RoffEscaped("a\\b"), "a\\eb");
    EXPECT_EQ(RoffEscaped(".hidden"), "\\&.hidden");
    EXPECT_EQ(RoffEscaped("'quote"), "\\&'quote");
    EXPECT_EQ(RoffEscaped("--raw"), "\\-\\-raw");
}

}  // namespace
}  // namespace korvex
