/*
 * Tests how Korvex_Configuration loads from and saves to a settings store. Covered are the table
 * defaults on an empty store, the one-time installation of the default spam zones, repairs of odd
 * stored values and feature switches driven by files in the program folder. A read-only load, a
 * save/load round trip that keeps passwords out of the store as typed, and a check that each table
 * row has its own member complete the list. The fixture gives every test a fresh temporary store
 * whose folder is also the program folder.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <tuple>

#include "config/model/Korvex_Configuration.h"
#include "config/model/ListSettings.h"
#include "config/model/SettingKeys.h"
#include "support/SettingsTestSupport.h"

namespace korvex {
namespace {

using test::Differences;
using test::TempSettingsStore;

class SettingsModel : public ::testing::Test {
protected:
    // Builds a new model on each call, so a test can load again after saving and see only what the
    // store holds.
    Korvex_Configuration load() {
        Korvex_Configuration model(temp.store());
        model.LoadConfiguration(kProductKey, options());
        return model;
    }
    Korvex_Configuration::LoadOptions options() {
        Korvex_Configuration::LoadOptions o;
        // The program folder is where rules.txt and lindquay.dat are looked for, and it is the
        // base of folder defaults such as ArchiveFolder.
        o.programFolder = temp.folder().string();
        return o;
    }
    // The content does not matter; the tests check only the effect of the file being present.
    void touch(const char* name) { std::ofstream(temp.folder() / name) << "x\n"; }

    TempSettingsStore temp;
};

TEST_F(SettingsModel, EmptyStoreLoadsTheTableDefaultsAndInstallsTheZonesOnce) {
    Korvex_Configuration model = load();

    // want holds pure defaults without any load, for a field-by-field comparison once the
    // installed zones are copied in.
    Korvex_Configuration want(temp.store());
    want.ResetToDefaults(temp.folder().string());
    // Defaults of the tables, spelled out for the ones that have a story.
    EXPECT_EQ(model.SMTP_Port, 25u);
    EXPECT_EQ(model.SMTP_Timeout, 300u);
    EXPECT_EQ(model.maxnrinonepass, 200u);
    EXPECT_EQ(model.Schedule_Waittime, 30u);
    EXPECT_EQ(model.DU_min_triger_when_active, 1u);
    EXPECT_EQ(model.HTTPProxyPort, 8080u);
    EXPECT_EQ(model.Out_SMTP_Port, 8025u);
    EXPECT_EQ(model.In_SMTP_Port, 1025u);
    EXPECT_EQ(model.React_on_Exchange_Err1, 3u);
    EXPECT_EQ(model.React_on_Exchange_Err2, 2u);
    EXPECT_TRUE(model.Out_SMTP_wait_until_POP);
    EXPECT_TRUE(model.Enable_Receivedfor);
    EXPECT_FALSE(model.Check_DELIVERED_TO);
    for (int i = 3; i <= 38; ++i) EXPECT_TRUE(model.Enable_Header[i]) << "Enable_Header" << i;
    EXPECT_EQ(model.External_source_IP, "Default");
    EXPECT_EQ(model.SpamSubjectTag, "[SPAM]");
    EXPECT_EQ(model.Current_Logfile_Date, "old");
    EXPECT_EQ(model.LDAP_URI, "ldap://localhost");
    EXPECT_EQ(model.ArchiveFolder, temp.folder().string() + "/archive");
    EXPECT_TRUE(model.CheckMailboxExist);
    EXPECT_FALSE(model.LindquayFeature);
    EXPECT_TRUE(model.Accounts.empty());

    // Apart from the zone installation, exactly the defaults.
    EXPECT_EQ(model.Spamservers.size(), 7u);
    EXPECT_EQ(model.Whitelist[InSender].size(), 2u);
    for (const std::string& pattern : model.Whitelist[InSender]) EXPECT_EQ(pattern.front(), '@');
    EXPECT_TRUE(model.Default_Spamservers_already_set);
    // The installed zones, the white-list entries and the flag are the only expected differences
    // from the defaults. Copying them into want lets Differences check every other member.
    want.Spamservers = model.Spamservers;
    want.Whitelist = model.Whitelist;
    want.Default_Spamservers_already_set = true;
    EXPECT_EQ(Differences(model, want), std::vector<std::string>{});

    ProductKey product = temp.product();
    // The installation is also written to the store: the flag as 1, the count of 7, and each
    // server under its index as key, here 6, the last one.
    EXPECT_EQ(product.ReadNumber("Spam", "Default_Spamservers_already_set", 0), 1u);
    EXPECT_EQ(product.ReadNumber("Spam", "nServers", 0), 7u);
    EXPECT_EQ(product.ReadText("Spam", "6", ""), model.Spamservers[6].name);

    // The user deletes every zone: they do not come back.
    model.Spamservers.clear();
    model.SaveConfiguration(kProductKey);
    // The stored flag prevents a second installation, so the emptied list stays empty after a
    // reload.
    EXPECT_TRUE(load().Spamservers.empty());
}

struct RepairCase {
    const char* name;
    const char* section;
    const char* key;
    std::optional<uint32_t> number;   // stored number, or
    std::optional<std::string> text;  // stored text (none: nothing stored)
    std::function<void(const Korvex_Configuration&)> check;
};

class StoredValueRepairs : public SettingsModel, public ::testing::WithParamInterface<RepairCase> {};

TEST_P(StoredValueRepairs, LoadTurnsTheStoredValueIntoTheModelValue) {
    const RepairCase& c = GetParam();
    ProductKey product = temp.product();
    // A postmaster is stored in every case, so the operator repair has an address to fall back to.
    product.WriteText("SMTP", "Postmaster", "pm@corp.example");
    if (c.number) product.WriteNumber(c.section, c.key, *c.number);
    if (c.text) product.WriteText(c.section, c.key, *c.text);
    c.check(load());
}

// Switches such as Use_Dialup read the stored number as signed 32-bit: 2147483648 and 0xFFFFFFFF
// are negative and mean off, while 2147483647 means on. For remove_sensitivity, any non-zero value
// means on. A zero minimum trigger becomes 1, and empty source IPs become "Default". Operators
// missing while antispam is on fall back to the postmaster, but a stored empty operator stays
// empty. A number where text is expected reads as empty text. Last_Update keeps 0xF0000000 as a
// positive 64-bit value.
INSTANTIATE_TEST_SUITE_P(
    All, StoredValueRepairs,
    ::testing::Values(
        RepairCase{"dialup_2147483648_is_negative", "Connection", "Use_Dialup", 2147483648u, {},
                   [](const auto& m) { EXPECT_FALSE(m.Use_Dialup); }},
        RepairCase{"dialup_max_is_negative", "Connection", "Use_Dialup", 0xFFFFFFFFu, {},
                   [](const auto& m) { EXPECT_FALSE(m.Use_Dialup); }},
        RepairCase{"dialup_2147483647_is_on", "Connection", "Use_Dialup", 2147483647u, {},
                   [](const auto& m) { EXPECT_TRUE(m.Use_Dialup); }},
        RepairCase{"no_disconnect_negative", "Connection", "DU_no_disconnect", 2147483648u, {},
                   [](const auto& m) { EXPECT_FALSE(m.DU_no_disconnect); }},
        RepairCase{"min_trigger_zero_is_one", "Connection", "DU_min_triger_when_active", 0u, {},
                   [](const auto& m) { EXPECT_EQ(m.DU_min_triger_when_active, 1u); }},
        RepairCase{"min_trigger_kept", "Connection", "DU_min_triger_when_active", 15u, {},
                   [](const auto& m) { EXPECT_EQ(m.DU_min_triger_when_active, 15u); }},
        RepairCase{"empty_external_ip", "Advanced", "External_source_IP", {}, "",
                   [](const auto& m) { EXPECT_EQ(m.External_source_IP, "Default"); }},
        RepairCase{"empty_internal_ip", "Advanced", "Internal_source_IP", {}, "",
                   [](const auto& m) { EXPECT_EQ(m.Internal_source_IP, "Default"); }},
        RepairCase{"operators_default_to_postmaster", "Spam", "Enable_Antispam", 1u, {},
                   [](const auto& m) {
                       EXPECT_EQ(m.Spam_Operator, "pm@corp.example");
                       EXPECT_EQ(m.Virus_Operator, "pm@corp.example");
                   }},
        RepairCase{"stored_empty_operator_stays_empty", "Spam", "Spam_Operator", {}, "",
                   [](const auto& m) { EXPECT_EQ(m.Spam_Operator, ""); }},
        RepairCase{"number_read_as_text_is_empty", "SMTP", "Server", 7u, {},
                   [](const auto& m) { EXPECT_EQ(m.SMTP_Server, ""); }},
        RepairCase{"switch_any_non_zero_is_on", "Advanced", "remove_sensitivity", 2u, {},
                   [](const auto& m) { EXPECT_TRUE(m.remove_sensitivity); }},
        RepairCase{"last_update_widened", "Antivirus", "Last_Update", 0xF0000000u, {},
                   [](const auto& m) { EXPECT_EQ(m.Last_Update, int64_t{0xF0000000}); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SettingsModel, RulesFileSwitchesVentaroOnOnlyWithoutNotificationAddress) {
    touch("rules.txt");
    Korvex_Configuration model = load();
    EXPECT_TRUE(model.VENTARO_enable);
    // The switch is also written back to the store.
    EXPECT_EQ(temp.product().ReadNumber("VENTARO", "enable", 0), 1u);

    // A second, independent store holding a notification address: with it, rules.txt alone does
    // not switch VENTARO on.
    TempSettingsStore other;
    ProductKey product = other.product();
    product.WriteText("VENTARO", "notification_email", "ops@corp.example");
    Korvex_Configuration withAddress(other.store());
    withAddress.LoadConfiguration(kProductKey, options());
    EXPECT_FALSE(withAddress.VENTARO_enable);
}

TEST_F(SettingsModel, LindquayFileSwitchesTheFeatureOn) {
    touch("lindquay.dat");
    EXPECT_TRUE(load().LindquayFeature);
}

TEST_F(SettingsModel, ReadOnlyLoadWritesNothing) {
    touch("rules.txt");
    Korvex_Configuration model(temp.store());
    auto o = options();
    // With writeBack false, the zones and the VENTARO switch change only the model, and the
    // product key is never created.
    o.writeBack = false;
    model.LoadConfiguration(kProductKey, o);
    EXPECT_EQ(model.Spamservers.size(), 7u);
    EXPECT_TRUE(model.VENTARO_enable);
    EXPECT_FALSE(temp.store().KeyExists("HKEY_LOCAL_MACHINE\\SOFTWARE\\Korvex"));
}

TEST_F(SettingsModel, SaveThenLoadReproducesEveryKeyAndList) {
    Korvex_Configuration model(temp.store());
    model.ResetToDefaults(temp.folder().string());
    test::FillEveryKey(model);
    model.SaveConfiguration(kProductKey);

    Korvex_Configuration loaded = load();
    // Differences lists every member that differs, so an empty list means each filled key survived
    // the save and the load.
    EXPECT_EQ(Differences(loaded, model), std::vector<std::string>{});

    ProductKey product = temp.product();
    // Save also writes the format and update markers. The fallback of 9 shows that the two switch
    // keys were written, each as 0.
    EXPECT_EQ(product.ReadNumber("General", "FormatVersion", 0), 1u);
    EXPECT_EQ(product.ReadNumber("General", "Registry_Updated", 0), 1u);
    EXPECT_EQ(product.ReadNumber("Antivirus", "AV_Warn_Sender", 9), 0u);
    EXPECT_EQ(product.ReadNumber("Spam", "Spam_ReplySender", 9), 0u);
    // No password is in the store as typed.
    for (const auto& [section, name, typed] :
         {std::tuple{"Lindquay", "LDAP_BindPassword", model.LDAP_BindPassword},
          std::tuple{"Send", "Out_SMTP_Password", model.Out_SMTP_Password},
          std::tuple{"Connection", "DU_Password", model.DU_Password},
          std::tuple{"Connection", "HTTPProxypassword", model.HTTPProxypassword}}) {
        // Each password is stored in a form other than the typed value and marked with an
        // _is_encrypted number of 2.
        EXPECT_NE(product.ReadText(section, name, ""), typed) << name;
        EXPECT_EQ(product.ReadNumber(section, std::string(name) + "_is_encrypted", 0), 2u) << name;
    }
}

TEST_F(SettingsModel, PasswordsStoredAsTypedByAnOlderReleaseStillLoad) {
    ProductKey product = temp.product();
    // Plain text with no _is_encrypted marker is taken as the password itself.
    product.WriteText("Send", "Out_SMTP_Password", "relay-pw");
    product.WriteText("Connection", "HTTPProxypassword", "proxy-pw");
    const Korvex_Configuration model = load();
    EXPECT_EQ(model.Out_SMTP_Password, "relay-pw");
    EXPECT_EQ(model.HTTPProxypassword, "proxy-pw");
}

TEST_F(SettingsModel, EveryTableRowHasItsOwnMember) {
    // Two rows sharing a member would make one key silently follow another.
    Korvex_Configuration model(temp.store());
    // Addresses of the bound members; a repeated address means two rows write the same member.
    std::set<const void*> seen;
    for (const SettingKey& key : SettingKeys()) {
        const FieldRef field = key.field(model);
        // The field reference is a variant of pointers into the model; visit turns whichever
        // alternative it holds into one address for comparison.
        const void* address = std::visit([](auto* p) -> const void* { return p; }, field);
        EXPECT_TRUE(seen.insert(address).second) << key.section << "\\" << key.name;
        // Looking up by section and name must return this very row, so no section and name pair
        // appears twice.
        EXPECT_EQ(FindSettingKey(key.section, key.name), &key) << key.name << " appears twice";
    }
}

}  // namespace
}  // namespace korvex
