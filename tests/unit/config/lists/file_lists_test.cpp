/*
 * Tests the list files read from the program folder: the line splitter, parsing of sender
 * replacements and VENTARO forwarding rules, and how FileLists reloads when a file is missing,
 * unreadable or bad. The VENTARO tests hand in scan as the address scanner. The mapping fixture
 * writes the rules and the white list into a temporary folder before each load.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "base/ccException.h"
#include "config/lists/FileLists.h"
#include "config/lists/ListFile.h"
#include "message/header/AddressScanner.h"
#include "support/TempFolder.h"

namespace korvex {
namespace {

using test::TempFolder;
using test::WriteFileText;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A named function around ScanAddresses, so the parsers receive a plain callable.
std::vector<std::string> scan(std::string_view text) { return ScanAddresses(text); }

TEST(ListFile, DropsTheByteOrderMarkAndToleratesCrLfAndAMissingLastLineEnd) {
    // The BOM is removed and both CRLF and LF end a line. An empty line in the middle is kept, and
    // text without a final line end still forms the last line.
    EXPECT_THAT(SplitListLines("\xEF\xBB\xBF" "a,b\r\nc\n\r\nlast"), ElementsAre("a,b", "c", "", "last"));
    EXPECT_THAT(SplitListLines("one\n"), ElementsAre("one")) << "no phantom line after the last line end";
    EXPECT_THAT(SplitListLines(""), IsEmpty());
}

TEST(Replacements, KeepPairsOfAtLeastTwoCharactersTrimmed) {
    // Only the first comma splits, so "ab,cd,ef" pairs ab with "cd,ef". Both sides are trimmed.
    // "a,b" is dropped because each side needs two characters, and a line without a comma is
    // dropped too.
    EXPECT_THAT(ParseReplacements({"a,b", "  old@x.example ,  new@y.example  ", "no comma", "ab,cd,ef"}),
                ElementsAre(sFROM_replacement{"old@x.example", "new@y.example"}, sFROM_replacement{"ab", "cd,ef"}));
}

TEST(Replacements, MissingOrUnreadableFileKeepsTheLastList) {
    TempFolder folder;
    FileLists lists;
    // BOM and CRLF handling also apply when the list is loaded from a file.
    WriteFileText(folder / kReplacementsFile, "\xEF\xBB\xBF" "aa,bb\r\ncc,dd");
    lists.LoadReplacements(folder.str());
    EXPECT_THAT(lists.Replacements(), ElementsAre(sFROM_replacement{"aa", "bb"}, sFROM_replacement{"cc", "dd"}));

    // A missing file leaves the earlier list in place instead of emptying it.
    std::filesystem::remove(folder / kReplacementsFile);
    lists.LoadReplacements(folder.str());
    EXPECT_EQ(lists.Replacements().size(), 2u);

    if (::geteuid() != 0) {  // root reads whatever the mode says
        WriteFileText(folder / kReplacementsFile, "ee,ff\n");
        ::chmod((folder / kReplacementsFile).c_str(), 0);
        lists.LoadReplacements(folder.str());
        EXPECT_EQ(lists.Replacements().size(), 2u);
    }
    // A directory in the file's place cannot be read by anyone.
    std::filesystem::remove(folder / kReplacementsFile);
    std::filesystem::create_directory(folder / kReplacementsFile);
    lists.LoadReplacements(folder.str());
    EXPECT_EQ(lists.Replacements().size(), 2u);
}

TEST(VentaroForwards, LowerCaseWithOptionalTargetAndLineNumberOfABadAddress) {
    // Entries are lower-cased and trimmed. The empty line and the lone ";" yield no entry, and a
    // rule without a target gets an empty target.
    EXPECT_THAT(ParseVentaroForwards({"@Partner.Example", "", ";", "@X.example; Desk@Corp.Example "}, scan),
                ElementsAre(sVENTARO_forward{"@partner.example", ""},
                            sVENTARO_forward{"@x.example", "desk@corp.example"}));
    try {
        ParseVentaroForwards({"@a.example;a@corp.example", "@b.example;no address here"}, scan);
        FAIL() << "no exception";
    } catch (const ccException& e) {
        EXPECT_EQ(e.Text(), "VENTARO: Fehler in rules.txt bei Mailadresse in Zeile 2.");
    }
}

TEST(VentaroLists, MissingRulesFileThrowsAndBadFileKeepsTheOldList) {
    TempFolder folder;
    FileLists lists;
    EXPECT_THROW(
        try { lists.LoadVentaroLists(folder.str(), scan); } catch (const ccException& e) {
            EXPECT_EQ(e.Text(), "VENTARO: Konnte rules.txt Datei nicht");
            throw;
        },
        ccException);
    WriteFileText(folder / kVentaroRulesFile, "\xEF\xBB\xBF@Partner.example\r\n");
    WriteFileText(folder / kVentaroWhitelistFile, "Boss@Corp.example\r\n");
    lists.LoadVentaroLists(folder.str(), scan);
    EXPECT_THAT(lists.VentaroForwards(), ElementsAre(sVENTARO_forward{"@partner.example", ""}));
    EXPECT_THAT(lists.VentaroWhitelist(), ElementsAre("boss@corp.example"));

    // A bad target throws, and the forwards from the previous successful load stay.
    WriteFileText(folder / kVentaroRulesFile, "@other.example;not an address");
    EXPECT_THROW(lists.LoadVentaroLists(folder.str(), scan), ccException);
    EXPECT_THAT(lists.VentaroForwards(), ElementsAre(sVENTARO_forward{"@partner.example", ""}));

    WriteFileText(folder / kVentaroRulesFile, "@other.example");
    // Unlike a missing rules file, a missing white list is not an error.
    std::filesystem::remove(folder / kVentaroWhitelistFile);
    lists.LoadVentaroLists(folder.str(), scan);
    EXPECT_THAT(lists.VentaroWhitelist(), IsEmpty()) << "a missing white list empties it";
}

class VentaroMapping : public ::testing::Test {
protected:
    std::string map(const std::string& sender, const std::string& recipient) {
        // The three prefixes p1, p2 and p3 are passed in this order; the cases below show which
        // one each kind of match receives.
        return lists.MapVentaroRecipient(sender, recipient, {"p1.", "p2.", "p3."}, scan);
    }
    void load(const std::string& rules, const std::string& whitelist) {
        WriteFileText(folder / kVentaroRulesFile, rules);
        WriteFileText(folder / kVentaroWhitelistFile, whitelist);
        lists.LoadVentaroLists(folder.str(), scan);
    }
    TempFolder folder;
    FileLists lists;
};

TEST_F(VentaroMapping, FollowsTheFourCases) {
    EXPECT_EQ(map("a@x.example", "bob@corp.example"), "bob@corp.example") << "empty list: unchanged";
    load("@partner.example\n@partner.example;Bob@corp.example\n@other.example;bob@corp.example\n",
         "boss@corp.example\n");
    // The sender is trimmed and compared without case. It matches the untargeted partner rule,
    // giving p2, and the rule whose target is bob adds p3; the two results are joined with ';'.
    EXPECT_EQ(map(" Eve@Partner.Example ", "bob@corp.example"), "p2.bob@corp.example;p3.bob@corp.example");
    // The sender still matches, but no rule targets ann, so only p2 applies.
    EXPECT_EQ(map("eve@partner.example", "ann@corp.example"), "p2.ann@corp.example");
    // No rule matches the sender, so the recipient gets p1.
    EXPECT_EQ(map("eve@elsewhere.example", "ann@corp.example"), "p1.ann@corp.example");
    EXPECT_EQ(map("eve@partner.example", "boss@corp.example"), "boss@corp.example") << "white-listed";
    EXPECT_EQ(map("eve@partner.example.evil.example", "ann@corp.example"), "p1.ann@corp.example")
        << "the entry must end the sender";
}

}  // namespace
}  // namespace korvex
