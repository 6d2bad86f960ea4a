/*
 * Builds settings fixtures for round-trip tests: a RegistryStore in its own temporary folder, a
 * model whose values differ from the defaults, and a comparison that reports each difference.
 * FillEveryKey walks the SettingKeys() table to set every scalar key and then fills each list by
 * hand. Differences walks the same table and then compares each list as a whole, so a test can
 * save a filled model, load it back and expect an empty result.
 */
#include "support/SettingsTestSupport.h"

#include <cstdlib>
#include <sstream>

#include "config/model/SettingKeys.h"

namespace korvex::test {

TempSettingsStore::TempSettingsStore() {
    std::string pattern = (std::filesystem::temp_directory_path() / "korvex-settings-XXXXXX").string();
    // mkdtemp replaces the trailing XXXXXX in place, which is why the string's own buffer is
    // passed and then used as the folder.
    folder_ = ::mkdtemp(pattern.data());
    store_ = std::make_unique<RegistryStore>((folder_ / "registry.db").string());
}

TempSettingsStore::~TempSettingsStore() {
    // The store is destroyed before its folder is removed.
    store_.reset();
    std::error_code ec;
    // The error_code overload ignores a failed removal instead of throwing from the destructor.
    std::filesystem::remove_all(folder_, ec);
}

void FillEveryKey(Korvex_Configuration& model) {
    // n counts keys from 1, so that each number key gets its own value: the default plus 1000 plus
    // its position, e.g. default 30 at position 4 gives 1034.
    int n = 0;
    for (const SettingKey& key : SettingKeys()) {
        ++n;
        switch (key.type) {
            case KeyType::Number: SetKeyNumber(key, model, key.number + 1000 + n); break;
            // Turns the default around: 0 becomes 1, and any other default becomes 0.
            case KeyType::Switch: SetKeyNumber(key, model, key.number == 0); break;
            case KeyType::SwitchPositive: SetKeyNumber(key, model, 1); break;
            // The key's name makes each text unique, and the value also holds a space, ';' and
            // '?'.
            case KeyType::Text: SetKeyText(key, model, "set " + key.name + " ;?q"); break;
            case KeyType::Secret: SetKeyText(key, model, "Summer2024secret"); break;  // scrambles
        }
    }
    model.Domains = {"corp.example", "branch.example"};
    POP3_IMAP_Properties a;
    a.Distribute = 1;
    a.Leave_Mail_on_Host = 2;
    a.Leave_Mail_on_Host_days = 7;
    a.Forward_all_to = "all@corp.example";
    a.Password = "Open4Sesame";
    a.Port = 995;
    a.Server = "pop.provider.example";
    a.Username = "box1";
    a.Timeout = 60;
    a.Reroute_unknown = true;
    a.Reroute_unknown_to = "lost@corp.example";
    a.SSL = true;
    a.Displayname = "first box";
    a.IMAP_not_POP = true;
    a.Schedule_delay = 3;
    a.SSL_connect_flags_default = 1;
    a.SSL_verify = 0;
    a.Auth_Method = kAuthOAuth;
    a.OAuth_Token_URL = "https://idp.example/token";
    a.OAuth_Device_URL = "https://idp.example/device";
    a.OAuth_Client_ID = "client-1";
    a.OAuth_Client_Secret = "cl;ent?secret";
    a.OAuth_Scope = "mail offline_access";
    a.OAuth_Refresh_Token = "1//0g-refresh.token";
    POP3_IMAP_Properties b;
    b.Server = "imap.other.example";
    b.Username = "box2";
    b.Password = "pässwort";  // cannot be scrambled: stored as typed
    b.Displayname = "box2/imap.other.example";
    model.Accounts = {a, b};
    model.Schedule = {{0, 7, 30}, {4, 18, 5}};
    for (int c = 0; c < kFilterCategories; ++c) {
        model.Whitelist.entries[c] = {std::string("white ") + kFilterCategoryNames[c]};
        // The second blacklist entry has leading and trailing spaces, so a store that trimmed them
        // would show up in Differences.
        model.Blacklist.entries[c] = {std::string("black ") + kFilterCategoryNames[c], "  spaced  "};
    }
    model.Spamservers = {{"zone.one.example"}, {"zone.two.example"}};
    model.Exchanged_Domains = {{"old.example", "new.example"}, {"a.example", "b.example"}};
    DisRule redirect;
    redirect.Name = "sales; to ?desk";
    redirect.connected_by = 1;
    redirect.THEN_Parameter = "desk@corp.example";
    redirect.Stop_Rule_Processing_here = false;
    redirect.conditions = {{true, IfSubject, "offer;?", false, 0}, {false, IfText, "price", true, 100}};
    DisRule drop;
    drop.THEN = ThenDelete;
    drop.conditions = {DisRuleIF{}};
    // The list ends with a default-constructed rule, and drop has a single default condition.
    model.Rules = {redirect, drop, DisRule{}};
}

namespace {

template <class T>
void compareList(std::vector<std::string>& out, const char* what, const T& got, const T& want) {
    // Only the list's name is reported, not which element differs.
    if (!(got == want)) out.push_back(std::string(what) + " differs");
}

}  // namespace

std::vector<std::string> Differences(const Korvex_Configuration& got, const Korvex_Configuration& want) {
    std::vector<std::string> out;
    for (const SettingKey& key : SettingKeys()) {
        std::ostringstream line;
        // Text keys are compared as text and all others as numbers; a matching key leaves line
        // empty and adds nothing, while a mismatch adds e.g. "section\name: got 5, want 1035".
        if (key.IsText() && KeyText(key, got) != KeyText(key, want))
            line << "got \"" << KeyText(key, got) << "\", want \"" << KeyText(key, want) << "\"";
        if (!key.IsText() && KeyNumber(key, got) != KeyNumber(key, want))
            line << "got " << KeyNumber(key, got) << ", want " << KeyNumber(key, want);
        if (!line.str().empty()) out.push_back(key.section + "\\" + key.name + ": " + line.str());
    }
    compareList(out, "Domains", got.Domains, want.Domains);
    compareList(out, "Accounts", got.Accounts, want.Accounts);
    compareList(out, "Schedule", got.Schedule, want.Schedule);
    compareList(out, "Rules", got.Rules, want.Rules);
    compareList(out, "Whitelist", got.Whitelist, want.Whitelist);
    compareList(out, "Blacklist", got.Blacklist, want.Blacklist);
    compareList(out, "Spamservers", got.Spamservers, want.Spamservers);
    compareList(out, "Exchanged_Domains", got.Exchanged_Domains, want.Exchanged_Domains);
    return out;
}

}  // namespace korvex::test
