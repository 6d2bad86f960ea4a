/*
 * Runs korvexctl's settings commands against a temporary settings store and checks the results in
 * three ways: raw values read through ProductKey, a Korvex_Configuration loaded from the store,
 * and what the commands print. The fixture sends each account or domain command to the store with
 * freshly cleared output streams, and feeds standard input from a string, which is where passwords
 * come from. Across the tests, a password reaches the store only in scrambled form and never
 * appears in printed output. The last table checks which value type KnownKeyType reports for a
 * section and name.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "config/model/Korvex_Configuration.h"
#include "config/model/Scramble.h"
#include "config/store/ccRegistry_Value.h"
#include "service/ctl/SettingsCommands.h"
#include "support/SettingsTestSupport.h"

namespace korvex {
namespace {

using test::TempSettingsStore;

class SettingsCommands : public ::testing::Test {
protected:
    // The input string becomes the command's standard input, which is where a password is read
    // from.
    int account(std::vector<std::string> args, const std::string& input = "") {
        std::istringstream in(input);
        out.str("");
        err.str("");
        return RunAccountCommand(temp.store(), args, in, out, err);
    }
    // Domain commands read no standard input.
    int domain(std::vector<std::string> args) {
        out.str("");
        err.str("");
        return RunDomainCommand(temp.store(), args, out, err);
    }
    // Without a section, all sections are shown. The call itself must succeed with 0.
    std::string show(std::optional<std::string> section = std::nullopt) {
        std::ostringstream shown;
        EXPECT_EQ(ShowEffectiveSettings(temp.store(), section, shown, temp.folder().string()), 0);
        return shown.str();
    }

    TempSettingsStore temp;
    // Used for raw reads and writes that bypass the commands.
    ProductKey product = temp.product();
    std::ostringstream out, err;
};

// nPOP3 counts the accounts, and account n lives in subkey POP3\n. PW_is_encrypted 2 marks scheme
// 2. --ssl gives port 995. General\Updated 1 flags a change.
TEST_F(SettingsCommands, AccountAddStoresThePasswordScrambledAndNothingPrintsIt) {
    const std::string password = "Summer2024secret";  // scrambles (see config_scramble_test)
    ASSERT_EQ(account({"add", "--server", "pop.provider.example", "--user", "box", "--ssl"}, password + "\n"), 0)
        << err.str();
    EXPECT_EQ(out.str().find(password), std::string::npos);

    EXPECT_EQ(product.ReadNumber("POP3", "nPOP3", 0), 1u);
    EXPECT_EQ(product.ReadNumber("POP3\\1", "PW_is_encrypted", 0), 2u);
    EXPECT_EQ(product.ReadText("POP3\\1", "Password", ""), ScrambleV2Encode(password));
    EXPECT_EQ(product.ReadNumber("POP3\\1", "Port", 0), 995u);
    EXPECT_EQ(product.ReadNumber("POP3\\1", "Distribute", 0), 1u);
    EXPECT_EQ(product.ReadNumber("General", "Updated", 0), 1u);

    const std::string shown = show();
    EXPECT_EQ(shown.find(password), std::string::npos);
    EXPECT_NE(shown.find("[POP3\\1]\n"), std::string::npos) << shown;
    EXPECT_NE(shown.find("Password = ********\n"), std::string::npos);
    ASSERT_EQ(account({"list"}), 0);
    EXPECT_EQ(out.str().find(password), std::string::npos);
    EXPECT_NE(out.str().find("password=********"), std::string::npos) << out.str();

    // Loading the model unscrambles the stored password back to clear text.
    Korvex_Configuration model(temp.store());
    model.LoadConfiguration(kProductKey);
    ASSERT_EQ(model.Accounts.size(), 1u);
    EXPECT_EQ(model.Accounts[0].Password, password);
    EXPECT_TRUE(model.Accounts[0].SSL);
}

// Refused with 2 before anything is written: not even the product key exists afterwards.
TEST_F(SettingsCommands, PasswordOnTheCommandLineIsRefused) {
    EXPECT_EQ(account({"add", "--server", "s", "--user", "u", "--password", "x"}), 2);
    EXPECT_FALSE(temp.store().KeyExists("HKEY_LOCAL_MACHINE\\SOFTWARE\\Korvex"));
}

// Removing account 1 moves account 2 into slot 1 and deletes subkey POP3\2. --imap gave that
// account port 143.
TEST_F(SettingsCommands, AccountRemoveShiftsTheRestAndLeavesNoPasswordBehind) {
    ASSERT_EQ(account({"add", "--server", "one.example", "--user", "a"}, "pwA\n"), 0);
    ASSERT_EQ(account({"add", "--server", "two.example", "--user", "b", "--imap"}, "pwB\n"), 0);
    ASSERT_EQ(account({"remove", "1"}), 0) << err.str();

    EXPECT_EQ(product.ReadNumber("POP3", "nPOP3", 0), 1u);
    EXPECT_EQ(product.ReadText("POP3\\1", "Server", ""), "two.example");
    EXPECT_EQ(product.ReadNumber("POP3\\1", "Port", 0), 143u);
    EXPECT_FALSE(temp.store().KeyExists("HKEY_LOCAL_MACHINE\\SOFTWARE\\Korvex\\POP3\\2"));
    // An unknown account gives 1. An account can also be removed by user/server, and "B" still
    // matches the user "b". The default of 9 proves that the count of 0 was actually written.
    EXPECT_EQ(account({"remove", "nobody"}), 1);
    ASSERT_EQ(account({"remove", "B/two.example"}), 0) << err.str();
    EXPECT_EQ(product.ReadNumber("POP3", "nPOP3", 9), 0u);
}

// Names are stored in lower case. Adding an existing name still returns 0 but adds nothing, so the
// count stays at 2.
TEST_F(SettingsCommands, DomainsAreAddedInLowerCaseOnceAndRemoved) {
    ASSERT_EQ(domain({"add", "Corp.Example", "branch.example"}), 0);
    EXPECT_EQ(domain({"add", "corp.example"}), 0);
    EXPECT_EQ(product.ReadNumber("SMTP\\Domains", "nDomains", 0), 2u);
    EXPECT_EQ(product.ReadText("SMTP\\Domains", "1", ""), "corp.example");
    EXPECT_EQ(product.ReadNumber("General", "Updated", 0), 1u);

    // Updated is reset so the next check can show that the removal sets it again. The removal
    // matches the name regardless of case.
    product.WriteNumber("General", "Updated", 0);
    ASSERT_EQ(domain({"remove", "CORP.example"}), 0);
    EXPECT_EQ(product.ReadNumber("General", "Updated", 0), 1u);
    ASSERT_EQ(domain({"list"}), 0);
    EXPECT_EQ(out.str(), "branch.example\n");
    // A missing domain gives 1, and a malformed name gives 2.
    EXPECT_EQ(domain({"remove", "absent.example"}), 1);
    EXPECT_EQ(domain({"add", "not a domain"}), 2);
}

TEST_F(SettingsCommands, ShowPrintsDefaultsMasksPasswordsAndWritesNothing) {
    product.WriteText("Connection", "HTTPProxypassword", "proxy-secret");
    const std::string all = show();
    // An unset Server is shown as empty, and Port is shown with its default of 25.
    EXPECT_NE(all.find("[SMTP]\nServer = \nPort = 25\n"), std::string::npos) << all.substr(0, 200);
    EXPECT_NE(all.find("HTTPProxypassword = ********\n"), std::string::npos);
    EXPECT_EQ(all.find("proxy-secret"), std::string::npos);
    // The store's Spam\nServers must still be 0, so showing the settings stored nothing there.
    EXPECT_EQ(product.ReadNumber("Spam", "nServers", 0), 0u) << "show must not install the zones";

    const std::string spam = show("spam");
    // The section name matches regardless of case. rfind at position 0 tests that the output
    // starts with the heading.
    EXPECT_EQ(spam.rfind("[Spam]\n", 0), 0u);
    EXPECT_NE(spam.find("SpamSubjectTag = [SPAM]\n"), std::string::npos);
    EXPECT_EQ(spam.find("[SMTP]"), std::string::npos);

    std::ostringstream none;
    // An unknown section gives 1.
    EXPECT_EQ(ShowEffectiveSettings(temp.store(), std::string("NoSuchSection"), none), 1);
}

struct TypeCase {
    const char* section;
    const char* name;
    std::optional<uint32_t> type;
};

class KnownKeyTypes : public ::testing::TestWithParam<TypeCase> {};

// Section names match regardless of case, and "/" works like "\". Subkeys POP3\n know per-account
// names such as Password, but POP3 itself does not, so it yields nullopt. Numbered names in list
// sections are text.
TEST_P(KnownKeyTypes, ComeFromTheModel) {
    EXPECT_EQ(KnownKeyType(GetParam().section, GetParam().name), GetParam().type)
        << GetParam().section << "\\" << GetParam().name;
}

INSTANTIATE_TEST_SUITE_P(All, KnownKeyTypes,
                         ::testing::Values(TypeCase{"SMTP", "Port", REG_DWORD_TYPE},
                                           TypeCase{"smtp", "server", REG_SZ_TYPE},
                                           TypeCase{"Connection", "Use_Dialup", REG_DWORD_TYPE},
                                           TypeCase{"POP3", "Enable_Header38", REG_DWORD_TYPE},
                                           TypeCase{"POP3/2", "Password", REG_SZ_TYPE},
                                           TypeCase{"POP3\\2", "SSL_verify", REG_DWORD_TYPE},
                                           TypeCase{"POP3\\2", "PW_is_encrypted", REG_DWORD_TYPE},
                                           TypeCase{"Lindquay", "LDAP_BindPassword_is_encrypted", REG_DWORD_TYPE},
                                           TypeCase{"SMTP\\Domains", "3", REG_SZ_TYPE},
                                           TypeCase{"Spam", "0", REG_SZ_TYPE},
                                           TypeCase{"Whitelist\\Sender", "nEntries", REG_DWORD_TYPE},
                                           TypeCase{"General", "Updated", REG_DWORD_TYPE},
                                           TypeCase{"SMTP", "NoSuchKey", std::nullopt},
                                           TypeCase{"POP3", "Password", std::nullopt}));

}  // namespace
}  // namespace korvex
