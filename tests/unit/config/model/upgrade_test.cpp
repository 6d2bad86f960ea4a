/*
 * Tests LoadConfigurationWithUpgrade, which chooses between the kProductKey and kOldProductKey
 * stores, loads the chosen one and saves it back in the current format. oldKey() fakes an
 * old-release key with a given number of accounts and old-format black-list entries, and with
 * Updated set to 1. The tests then check the model, the values saved under the product key and the
 * two backup keys. Once FormatVersion 1 is stored, later runs load the product key directly.
 */
#include <gtest/gtest.h>

#include "config/model/Korvex_Configuration.h"
#include "config/model/Scramble.h"
#include "support/SettingsTestSupport.h"

namespace korvex {
namespace {

using test::TempSettingsStore;

class SettingsUpgrade : public ::testing::Test {
protected:
    // Runs the upgrading load on a new model each time, with the temporary folder as program
    // folder.
    Korvex_Configuration upgrade() {
        Korvex_Configuration model(temp.store());
        Korvex_Configuration::LoadOptions o;
        o.programFolder = temp.folder().string();
        model.LoadConfigurationWithUpgrade(o);
        return model;
    }
    // An old-release product key: accounts named after the key, old-format black list.
    void oldKey(const char* name, uint32_t accounts, uint32_t blacklist) {
        // The SMTP Server and each account's Server name the key they came from, so a test can
        // tell which key won. Black-list entries get no IFtype.
        ProductKey key = temp.product(name);
        key.WriteText("SMTP", "Server", std::string("server of ") + name);
        key.WriteNumber("POP3", "nPOP3", accounts);
        for (uint32_t i = 1; i <= accounts; ++i)
            key.WriteText("POP3\\" + std::to_string(i), "Server", name + std::string(" box"));
        key.WriteNumber("Blacklist", "nIFs", blacklist);
        for (uint32_t i = 1; i <= blacklist; ++i)
            key.WriteText("Blacklist\\" + std::to_string(i), "IF_Parameter", "spam" + std::to_string(i));
        key.WriteNumber("General", "Updated", 1);
    }
    bool exists(const std::string& product) {
        // Checks for the whole product key under HKEY_LOCAL_MACHINE\SOFTWARE, not for a value.
        return temp.store().KeyExists("HKEY_LOCAL_MACHINE\\SOFTWARE\\" + product);
    }

    TempSettingsStore temp;
};

// With no key at all, defaults are saved once: FormatVersion 1 and Updated 0, and both backups
// hold the same defaults (port 25, no accounts). Each fallback differs from the expected value, so
// a missing value fails.
TEST_F(SettingsUpgrade, NoProductKeyAtAllGivesDefaultsSavedOnce) {
    const Korvex_Configuration model = upgrade();
    EXPECT_EQ(model.SMTP_Port, 25u);
    EXPECT_TRUE(model.Accounts.empty());
    EXPECT_EQ(model.Spamservers.size(), 7u);

    ProductKey product = temp.product();
    EXPECT_EQ(product.ReadNumber("General", "FormatVersion", 0), 1u);
    EXPECT_EQ(product.ReadNumber("General", "Updated", 9), 0u);
    EXPECT_EQ(product.ReadNumber("SMTP", "Port", 0), 25u);
    for (const char* backup : {kBackupKey, kOldBackupKey}) {
        ASSERT_TRUE(exists(backup)) << backup;
        EXPECT_EQ(temp.product(backup).ReadNumber("SMTP", "Port", 0), 25u) << backup;
        EXPECT_EQ(temp.product(backup).ReadNumber("POP3", "nPOP3", 9), 0u) << backup;
    }
}

struct UpgradeCase {
    const char* name;
    // Account and black-list counts for the current key, then the same counts for the old key.
    uint32_t accounts, blacklist, oldAccounts, oldBlacklist;
    // Name of the key whose content must end up in the model and in the product key.
    const char* winner;
};

class UpgradeChoice : public SettingsUpgrade, public ::testing::WithParamInterface<UpgradeCase> {};

// Both keys are written in the old format. The upgrade takes over the winner's content and saves
// its black list with newFormat 1. Entries without IFtype load as recipient entries. Each backup
// keeps its own key's original SMTP server, whichever key wins.
TEST_P(UpgradeChoice, TheKeyWithMoreInItIsTakenOverIntoKorvex) {
    const UpgradeCase& c = GetParam();
    oldKey(kProductKey, c.accounts, c.blacklist);
    oldKey(kOldProductKey, c.oldAccounts, c.oldBlacklist);

    const Korvex_Configuration model = upgrade();
    const std::string winner = c.winner;
    EXPECT_EQ(model.SMTP_Server, "server of " + winner);
    const uint32_t accounts = winner == kProductKey ? c.accounts : c.oldAccounts;
    const uint32_t blacklist = winner == kProductKey ? c.blacklist : c.oldBlacklist;
    ASSERT_EQ(model.Accounts.size(), accounts);
    EXPECT_EQ(model.Accounts[0].Server, winner + " box");
    EXPECT_EQ(model.Blacklist[InRecipient].size(), blacklist);

    ProductKey product = temp.product();
    EXPECT_EQ(product.ReadText("SMTP", "Server", ""), "server of " + winner);
    EXPECT_EQ(product.ReadNumber("General", "FormatVersion", 0), 1u);
    EXPECT_EQ(product.ReadNumber("General", "Updated", 9), 0u);
    EXPECT_EQ(product.ReadNumber("Blacklist", "newFormat", 0), 1u);
    EXPECT_EQ(temp.product(kBackupKey).ReadText("SMTP", "Server", ""), "server of Korvex");
    EXPECT_EQ(temp.product(kOldBackupKey).ReadText("SMTP", "Server", ""), "server of Korvex PRO");

    // Once upgraded, a reload reads "Korvex" as it is now.
    temp.product(kOldProductKey).WriteNumber("POP3", "nPOP3", 9);
    // FormatVersion is now 1, so the change just made to the old key must have no effect on this
    // reload.
    EXPECT_EQ(upgrade().Accounts.size(), accounts);
}

// More accounts win outright. With equal accounts the longer black list wins, and a full tie keeps
// kProductKey.
INSTANTIATE_TEST_SUITE_P(All, UpgradeChoice,
                         ::testing::Values(UpgradeCase{"same_accounts_fewer_blacklist", 2, 5, 2, 7, kOldProductKey},
                                           UpgradeCase{"same_accounts_more_blacklist", 2, 7, 2, 5, kProductKey},
                                           UpgradeCase{"fewer_accounts", 1, 9, 2, 0, kOldProductKey},
                                           UpgradeCase{"all_equal", 2, 5, 2, 5, kProductKey}),
                         [](const auto& info) { return std::string(info.param.name); });

// A product key already at FormatVersion 1 is loaded as it is. Updated is reset to 0, no backup is
// made, and the dial-up entry source is asked exactly once.
TEST_F(SettingsUpgrade, CurrentFormatLoadsKorvexAndClearsTheSignal) {
    ProductKey product = temp.product();
    product.WriteNumber("General", "FormatVersion", 1);
    product.WriteNumber("General", "Updated", 1);
    product.WriteText("SMTP", "Server", "mail.corp.example");
    int calls = 0;
    Korvex_Configuration::SetDialupEntrySource([&] {
        ++calls;
        return std::vector<std::string>{"Provider"};
    });
    const Korvex_Configuration model = upgrade();
    // The source is set for the whole process, so it is cleared right after the load to keep it
    // out of later tests.
    Korvex_Configuration::SetDialupEntrySource(nullptr);

    EXPECT_EQ(model.SMTP_Server, "mail.corp.example");
    EXPECT_EQ(product.ReadNumber("General", "Updated", 9), 0u);
    EXPECT_FALSE(exists(kBackupKey));
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(model.DialupEntries, std::vector<std::string>{"Provider"});
}

}  // namespace
}  // namespace korvex

namespace korvex {
namespace {

// Old stores kept passwords in clear (scheme 0); the upgrade save scrambles
// every password whose scrambled form gives it back.
struct PlainPasswordCase {
    const char* name;
    // Section and value name of the password under test.
    const char* section;
    const char* value;
    // Name of the scheme flag stored beside the password.
    const char* flag;
};

// A password that the scheme-2 round trip can carry; the test checks this before using it.
const std::string kPlain = "geheim";

class UpgradePlainPassword : public SettingsUpgrade, public ::testing::WithParamInterface<PlainPasswordCase> {};

// Stores kPlain with flag 0 and upgrades. The flag must then read kPasswordScrambleV2 and the text
// ScrambleV2Encode(kPlain), and a plain LoadConfiguration afterwards must decode it back.
TEST_P(UpgradePlainPassword, IsStoredScrambled) {
    const PlainPasswordCase& c = GetParam();
    ProductKey key = temp.product(kProductKey);
    key.WriteNumber("POP3", "nPOP3", 1);
    key.WriteText("POP3\\1", "Server", "box");
    ASSERT_EQ(StorePassword(kPlain).scheme, kPasswordScrambleV2) << "the scheme cannot carry the test password";
    key.WriteText(c.section, c.value, kPlain);
    key.WriteNumber(c.section, c.flag, 0);
    const Korvex_Configuration model = upgrade();
    EXPECT_EQ(key.ReadNumber("General", "FormatVersion", 0), 1u);
    EXPECT_EQ(key.ReadNumber(c.section, c.flag, 9), kPasswordScrambleV2);
    EXPECT_EQ(key.ReadText(c.section, c.value, ""), ScrambleV2Encode(kPlain));
    Korvex_Configuration again(temp.store());
    again.LoadConfiguration(kProductKey);
    // Picks the account password or the bind password by section.
    const std::string loaded = std::string(c.section) == "POP3\\1" ? again.Accounts.at(0).Password : again.LDAP_BindPassword;
    EXPECT_EQ(loaded, kPlain);
}

INSTANTIATE_TEST_SUITE_P(Cases, UpgradePlainPassword,
                         ::testing::Values(PlainPasswordCase{"account", "POP3\\1", "Password", "PW_is_encrypted"},
                                           PlainPasswordCase{"directory_bind", "Lindquay", "LDAP_BindPassword",
                                                             "LDAP_BindPassword_is_encrypted"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace korvex
