/*
 * Tests how Korvex_Configuration loads and saves its list-shaped settings: POP3 accounts, old- and
 * current-format white and black lists, spam zones, domains, exchanged domain pairs and account
 * passwords. Each test writes raw values into a temporary settings store through a ProductKey and
 * then runs a fresh load, so every load reads the store as it stands at that moment. The count
 * stored beside each list decides how many records are built. Entries past the count are ignored,
 * and missing entries take defaults. A second group writes a count of 0xFFFFFFFF for the schedule
 * and domain loaders and expects it to be read as kMaxListCount.
 */
#include <gtest/gtest.h>

#include "config/model/Korvex_Configuration.h"
#include "config/model/ListSettings.h"
#include "config/model/Scramble.h"
#include "support/SettingsTestSupport.h"

namespace korvex {
namespace {

using test::TempSettingsStore;

class ListSettings : public ::testing::Test {
protected:
    // Builds a new model on the temporary store and loads kProductKey with the temporary folder as
    // program folder, so each call sees every write made before it.
    Korvex_Configuration load() {
        Korvex_Configuration model(temp.store());
        Korvex_Configuration::LoadOptions o;
        o.programFolder = temp.folder().string();
        model.LoadConfiguration(kProductKey, o);
        return model;
    }

    TempSettingsStore temp;
    // Handle on the product key inside the same temporary store; tests write through it before
    // they call load().
    ProductKey product = temp.product();
};

// nPOP3 is 2, so POP3\3 is never read, and POP3\2 has no values, so the second account is all
// defaults. Displayname is Username, a slash and Server, which gives "box/pop.provider.example",
// or "/" when both are empty.
TEST_F(ListSettings, CountBoundsTheAccountsAndAMissingOneIsAllDefaults) {
    product.WriteNumber("POP3", "nPOP3", 2);
    product.WriteText("POP3\\1", "Server", "pop.provider.example");
    product.WriteText("POP3\\1", "Username", "box");
    product.WriteText("POP3\\3", "Server", "beyond.the.count");

    const auto accounts = load().Accounts;
    ASSERT_EQ(accounts.size(), 2u);
    EXPECT_EQ(accounts[0].Displayname, "box/pop.provider.example");
    EXPECT_EQ(accounts[1].Server, "");
    EXPECT_EQ(accounts[1].Port, 110u);
    EXPECT_EQ(accounts[1].Timeout, 180u);
    EXPECT_EQ(accounts[1].Schedule_delay, 1u);
    EXPECT_EQ(accounts[1].SSL_verify, 1u);
    EXPECT_EQ(accounts[1].Displayname, "/");
}

// The default of SSL_connect_flags_default is expected to be 1 only for servers under
// TLS_Provider_Domain, matched without regard to case ("pop.OldTLS.example" against
// "oldtls.example"). Other servers get 0, and a stored 0 overrides the domain rule.
TEST_F(ListSettings, AccountsAtTheTlsProviderDefaultToConnectFlagOne) {
    product.WriteText("Advanced", "TLS_Provider_Domain", "oldtls.example");
    product.WriteNumber("POP3", "nPOP3", 3);
    product.WriteText("POP3\\1", "Server", "pop.OldTLS.example");
    product.WriteText("POP3\\2", "Server", "pop.other.example");
    product.WriteText("POP3\\3", "Server", "pop.oldtls.example");
    product.WriteNumber("POP3\\3", "SSL_connect_flags_default", 0);

    const auto accounts = load().Accounts;
    ASSERT_EQ(accounts.size(), 3u);
    EXPECT_EQ(accounts[0].SSL_connect_flags_default, 1u);
    EXPECT_EQ(accounts[1].SSL_connect_flags_default, 0u);
    EXPECT_EQ(accounts[2].SSL_connect_flags_default, 0u) << "a stored value wins";
}

// One old-format filter entry as written to the store; an empty type leaves IFtype unwritten.
struct OldEntry {
    std::optional<uint32_t> type;  // none: IFtype not stored (default 0)
    std::string parameter;
};

// One parameterised case: which list to write, its entries in store order, and the FilterList the
// load must give. name becomes the test name suffix.
struct OldFormatCase {
    const char* name;
    FilterListKind kind;
    std::vector<OldEntry> entries;
    FilterList want;
};

// Returns a FilterList in which only category c holds the given entries, for cases that expect a
// single category.
FilterList with(FilterCategory c, std::vector<std::string> entries) {
    FilterList list;
    list[c] = std::move(entries);
    return list;
}

class OldFormatLists : public ListSettings, public ::testing::WithParamInterface<OldFormatCase> {};

// Writes an old-format list, with newFormat 0, nIFs, and the entries under section\1 to section\n
// counted from one, then compares the loaded list with the case.
TEST_P(OldFormatLists, EntriesGoToTheCategoryOfTheirIFtype) {
    const OldFormatCase& c = GetParam();
    const std::string section = FilterListSection(c.kind);
    product.WriteNumber(section, "newFormat", 0);
    product.WriteNumber(section, "nIFs", c.entries.size());
    for (size_t i = 0; i < c.entries.size(); ++i) {
        const std::string key = section + "\\" + std::to_string(i + 1);
        if (c.entries[i].type) product.WriteNumber(key, "IFtype", *c.entries[i].type);
        product.WriteText(key, "IF_Parameter", c.entries[i].parameter);
    }
    const Korvex_Configuration model = load();
    // Copies the list so the white list's two extra trailing InSender entries can be cut without
    // touching the model; the black list has no such entries.
    FilterList got = c.kind == FilterListKind::White ? model.Whitelist : model.Blacklist;
    if (c.kind == FilterListKind::White) got[InSender].resize(got[InSender].size() - 2);  // the default patterns
    EXPECT_EQ(got, c.want);
}

INSTANTIATE_TEST_SUITE_P(
    All, OldFormatLists,
    ::testing::Values(
        OldFormatCase{"type1_sender_type9_dropped", FilterListKind::White, {{1, "a@b.example"}, {9, "gone"}},
                      with(InSender, {"a@b.example"})},
        OldFormatCase{"every_type", FilterListKind::Black,
                      {{0, "to"}, {1, "from"}, {2, "subj"}, {3, "file"}, {4, "text"}, {5, "head"}},
                      [] {
                          // IFtype 0 to 5 map to recipient, sender, subject, attachment name, text
                          // and header, in that order. The first case shows that type 9 has no
                          // category and is dropped.
                          FilterList l;
                          l[InRecipient] = {"to"};
                          l[InSender] = {"from"};
                          l[InSubject] = {"subj"};
                          l[InAttachmentName] = {"file"};
                          l[InText] = {"text"};
                          l[InHeader] = {"head"};
                          return l;
                      }()},
        OldFormatCase{"missing_type_is_recipient", FilterListKind::Black, {{std::nullopt, "x"}},
                      with(InRecipient, {"x"})},
        OldFormatCase{"old_black_trimmed", FilterListKind::Black, {{2, "  win  "}, {2, "   "}},
                      with(InSubject, {"win"})},
        OldFormatCase{"old_white_as_stored", FilterListKind::White, {{2, "  win  "}, {2, "   "}},
                      with(InSubject, {"  win  ", "   "})}),
    [](const auto& info) { return std::string(info.param.name); });

// In the current format each category is its own sub key (here Subject), with nEntries and values
// named from "1" up. The white list comes back trimmed with blank entries removed. The black list
// keeps entries as stored and reads the missing third value as an empty string. The old-format
// cases above do the opposite.
TEST_F(ListSettings, CurrentFormatTrimsTheWhiteListOnly) {
    for (const char* section : {"Whitelist", "Blacklist"}) {
        product.WriteNumber(section, "newFormat", 1);
        const std::string key = std::string(section) + "\\Subject";
        product.WriteNumber(key, "nEntries", 3);
        product.WriteText(key, "1", "   ");
        product.WriteText(key, "2", " offer ");
        // value 3 missing
    }
    const Korvex_Configuration model = load();
    EXPECT_EQ(model.Whitelist[InSubject], (std::vector<std::string>{"offer"}));
    EXPECT_EQ(model.Blacklist[InSubject], (std::vector<std::string>{"   ", " offer ", ""}));
}

// Zone values are named from "0". With nServers 1 and no value "0", the single zone is named
// "error". With three values, the one equal to kRetiredZone is dropped, so three stored names load
// as two.
TEST_F(ListSettings, ZonesAreBaseZeroAndAMissingOneIsError) {
    product.WriteNumber("Spam", "nServers", 1);
    auto zones = load().Spamservers;
    ASSERT_EQ(zones.size(), 1u);
    EXPECT_EQ(zones[0].name, "error");

    // The writes go into the same store, so the second load() sees the new count and values on top
    // of the first set.
    product.WriteNumber("Spam", "nServers", 3);
    product.WriteText("Spam", "0", "one.example");
    product.WriteText("Spam", "1", kRetiredZone);
    product.WriteText("Spam", "2", "two.example");
    zones = load().Spamservers;
    ASSERT_EQ(zones.size(), 2u);
    EXPECT_EQ(zones[0].name, "one.example");
    EXPECT_EQ(zones[1].name, "two.example");
}

// Domains under SMTP\Domains are named from "1" and lower-cased on load. Exchanged pairs take
// their count from Exchanged_Domains and their halves from Exchanged_DomainsOld and
// Exchanged_DomainsNew, named from "0". Index 1 has neither half stored, so both halves read
// "error".
TEST_F(ListSettings, DomainsAreLowerCasedAndPairsAreBaseZero) {
    product.WriteNumber("SMTP\\Domains", "nDomains", 2);
    product.WriteText("SMTP\\Domains", "1", "Corp.EXAMPLE");
    product.WriteText("SMTP\\Domains", "2", "branch.example");
    product.WriteNumber("Exchanged_Domains", "nDomains", 2);
    product.WriteText("Exchanged_DomainsOld", "0", "old.example");
    product.WriteText("Exchanged_DomainsNew", "0", "new.example");
    const Korvex_Configuration model = load();
    EXPECT_EQ(model.Domains, (std::vector<std::string>{"corp.example", "branch.example"}));
    ASSERT_EQ(model.Exchanged_Domains.size(), 2u);
    EXPECT_EQ(model.Exchanged_Domains[0], (sExchanged_Domain{"old.example", "new.example"}));
    EXPECT_EQ(model.Exchanged_Domains[1], (sExchanged_Domain{"error", "error"}));
}

// Saving a shorter list rewrites nPOP3 but leaves the POP3\3 sub key from the first save in place.
// The load is still right because it stops at the count.
TEST_F(ListSettings, SaveNeverDeletesBeyondTheCount) {
    Korvex_Configuration model = load();
    model.Accounts.resize(3);
    model.Accounts[2].Server = "third.example";
    model.SaveConfiguration(kProductKey);
    model.Accounts.resize(1);
    model.SaveConfiguration(kProductKey);

    EXPECT_EQ(product.ReadNumber("POP3", "nPOP3", 0), 1u);
    EXPECT_EQ(product.ReadText("POP3\\3", "Server", ""), "third.example");
    EXPECT_EQ(load().Accounts.size(), 1u);
}

struct PasswordCase {
    const char* name;
    std::string password;
    // Flag value expected in PW_is_encrypted after the save.
    uint32_t scheme;
};

class AccountPasswords : public ListSettings, public ::testing::WithParamInterface<PasswordCase> {};

// Reads PW_is_encrypted with 9 as fallback, so a missing flag fails the check. A scheme-2 password
// must differ from its stored text, a plain one must match it, and a reload must give the original
// back in both cases.
TEST_P(AccountPasswords, SaveThenLoadGivesThePasswordBack) {
    Korvex_Configuration model = load();
    model.Accounts.resize(1);
    model.Accounts[0].Password = GetParam().password;
    model.SaveConfiguration(kProductKey);

    EXPECT_EQ(product.ReadNumber("POP3\\1", "PW_is_encrypted", 9), GetParam().scheme);
    const std::string stored = product.ReadText("POP3\\1", "Password", "");
    if (GetParam().scheme == kPasswordScrambleV2) {
        EXPECT_NE(stored, GetParam().password);
    } else {
        EXPECT_EQ(stored, GetParam().password);
    }
    EXPECT_EQ(load().Accounts[0].Password, GetParam().password);
}

// Letters and digits are expected to be stored with scheme 2, and a password with bytes above 127
// is expected to be stored plain.
INSTANTIATE_TEST_SUITE_P(All, AccountPasswords,
                         ::testing::Values(PasswordCase{"letters_digits", "Winter2025mail", kPasswordScrambleV2},
                                           PasswordCase{"above_127", "gr\xC3\xBC\xC3\x9F" "e", kPasswordPlain}),
                         [](const auto& info) { return std::string(info.param.name); });

// A scheme-1 password is decoded on load. The next save writes it back with flag 2 and
// ScrambleV2Encode's text, and a reload still gives the same password.
TEST_F(ListSettings, LegacyScrambledPasswordIsSavedBackInTheCurrentScheme) {
    product.WriteNumber("POP3", "nPOP3", 1);
    product.WriteNumber("POP3\\1", "PW_is_encrypted", 1);
    product.WriteText("POP3\\1", "Password", "Zz");  // legacy form of "Fm"
    Korvex_Configuration model = load();
    ASSERT_EQ(model.Accounts.size(), 1u);
    EXPECT_EQ(model.Accounts[0].Password, "Fm");

    model.SaveConfiguration(kProductKey);
    EXPECT_EQ(product.ReadNumber("POP3\\1", "PW_is_encrypted", 0), 2u);
    EXPECT_EQ(product.ReadText("POP3\\1", "Password", ""), ScrambleV2Encode("Fm"));
    EXPECT_EQ(load().Accounts[0].Password, "Fm");
}

}  // namespace
}  // namespace korvex

namespace korvex {
namespace {

// A count set by hand to -1 must not make the load build four billion records.
struct AbsurdCountCase {
    const char* name;
    // Section that holds the count.
    const char* section;
    // Name of the count value, which also chooses the loader below.
    const char* value;
};

class AbsurdListCount : public ::testing::TestWithParam<AbsurdCountCase> {};

// Writes 0xFFFFFFFF as the count and calls the loader directly on a ProductKey for kProductKey.
// The list must be exactly kMaxListCount long, and BoundedListCount must pass the limit itself
// through unchanged.
TEST_P(AbsurdListCount, IsReadAsTheLimit) {
    test::TempSettingsStore temp;
    temp.product(kProductKey).WriteNumber(GetParam().section, GetParam().value, 0xFFFFFFFFu);
    const ProductKey product(temp.store(), kProductKey);
    size_t loaded = 0;
    // Only one of these two lines runs per case; a value name that matches neither leaves loaded
    // at 0, and the check fails.
    if (std::string(GetParam().value) == "nSchedule") loaded = LoadSchedule(product).size();
    if (std::string(GetParam().value) == "nDomains") loaded = LoadDomains(product).size();
    EXPECT_EQ(loaded, kMaxListCount);
    EXPECT_EQ(BoundedListCount(kMaxListCount, "x"), kMaxListCount);
}

INSTANTIATE_TEST_SUITE_P(Cases, AbsurdListCount,
                         ::testing::Values(AbsurdCountCase{"domains", "SMTP\\Domains", "nDomains"},
                                           AbsurdCountCase{"schedule", "Schedule", "nSchedule"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace korvex
