/*
 * Implements the korvexctl settings commands: the type lookup and "did you mean" list for known
 * keys, effective-settings display, password entry, and editing of the account and domain lists.
 * Read-only paths load a Korvex_Configuration with writeBack off, so they leave the store
 * unchanged. Write paths run inside store.Transaction, change their sections through a ProductKey,
 * and then call signalChange in the same transaction. User-typed section names go through
 * sectionParts, so "/" and "\" and any letter case compare equal. Argument errors are thrown as
 * UsageError and become exit code 2 in RunAccountCommand.
 */
#include "service/ctl/SettingsCommands.h"

#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <iostream>
#include <map>

#include "base/Strings.h"
#include "config/model/AccountFields.h"
#include "config/model/Korvex_Configuration.h"
#include "config/model/ListSettings.h"
#include "config/store/ProductKey.h"
#include "config/store/RegistryStore.h"
#include "config/model/SettingKeys.h"
#include "config/store/ccRegistry_Value.h"
#include "service/ctl/OAuthCommands.h"

namespace korvex {
namespace {

// Shown in place of a secret that is set; an empty secret prints as empty, so the output still
// tells set from unset.
constexpr const char* kMask = "********";

// True only for a non-empty string of ASCII digits: "12" passes, while "" and "1a" do not. There
// is no length limit, so callers that convert with stoul check the size themselves.
bool isIndex(const std::string& s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

// "pop3/1" -> {"pop3", "1"}, lower case.
std::vector<std::string> sectionParts(const std::string& section) {
    std::vector<std::string> parts;
    std::string part;
    // The trailing backslash flushes the last part, and empty parts are dropped, so "POP3//1/"
    // gives {"pop3", "1"}.
    for (char c : section + "\\") {
        if (c == '\\' || c == '/') {
            if (!part.empty()) parts.push_back(LowerCase(part));
            part.clear();
        } else {
            part += c;
        }
    }
    return parts;
}

// Compares the name against every filter category name through SameKeyName.
bool isFilterCategory(const std::string& name) {
    for (const char* category : kFilterCategoryNames)
        if (SameKeyName(category, name)) return true;
    return false;
}

// Keys outside the scalar table: counts, list elements, save-only values and
// the run-time values other parts keep in the product key.
std::optional<uint32_t> listOrRuntimeKeyType(const std::vector<std::string>& s, const std::string& n) {
    // s comes lower-cased from sectionParts and n from KnownKeyType, so plain lower-case literals
    // suffice. The number of parts picks the case: one part for section counters, three for a rule
    // condition, two for list elements.
    const bool index = isIndex(n);
    if (s.size() == 1) {
        const std::string& sec = s[0];
        // Counters and run-time flags directly under a top-level section are numbers, e.g. section
        // "rules" with name "nrules".
        if ((sec == "pop3" && n == "npop3") || (sec == "rules" && n == "nrules") || (sec == "schedule" && n == "nschedule") ||
            (sec == "spam" && (n == "nservers" || n == "spam_replysender")) ||
            (sec == "exchanged_domains" && n == "ndomains") ||
            ((sec == "whitelist" || sec == "blacklist") && (n == "nifs" || n == "newformat")) ||
            (sec == "general" && (n == "formatversion" || n == "updated" || n == "registry_updated")) ||
            (sec == "antivirus" && n == "av_warn_sender") ||
            (sec == "globals" && (n == "global_message_num" || n == "month" || n == "year")))
            return REG_DWORD_TYPE;
        // Numbered entries directly under these sections are text, e.g. "Spam" with name "0".
        if ((sec == "spam" || sec == "exchanged_domainsold" || sec == "exchanged_domainsnew") && index)
            return REG_SZ_TYPE;
        if (sec == "antivirus" && n == "av_current_version") return REG_SZ_TYPE;
        return std::nullopt;
    }
    // rules\N\M is condition M of rule N, e.g. "Rules\2\1" with "if_parameter" is text.
    if (s.size() == 3 && s[0] == "rules" && isIndex(s[1]) && isIndex(s[2])) {
        if (n == "if_parameter") return REG_SZ_TYPE;
        if (n == "iftype" || n == "invert" || n == "checktextifsmaller" || n == "checktextifsmallerthan")
            return REG_DWORD_TYPE;
        return std::nullopt;
    }
    // Every remaining case needs exactly two parts.
    if (s.size() != 2) return std::nullopt;
    if (s[0] == "rules" && isIndex(s[1])) {
        if (n == "name" || n == "then_parameter") return REG_SZ_TYPE;
        if (n == "connected_by" || n == "then" || n == "stop_rule_processing_here" || n == "nruleifs")
            return REG_DWORD_TYPE;
        return std::nullopt;
    }
    if (s[0] == "pop3" && isIndex(s[1])) {
        // A name equal to AccountSchemeValue of any secret account field is a number. Any other
        // account field name maps by its type: text and secret fields are strings, the rest are
        // numbers.
        for (const AccountField& secret : AccountFields())
            if (secret.type == KeyType::Secret && SameKeyName(AccountSchemeValue(secret), n)) return REG_DWORD_TYPE;
        const AccountField* field = FindAccountField(n);
        if (!field) return std::nullopt;
        return field->type == KeyType::Text || field->type == KeyType::Secret ? REG_SZ_TYPE : REG_DWORD_TYPE;
    }
    if (s[0] == "schedule" && isIndex(s[1]) && (n == "weekday" || n == "hour" || n == "minute"))
        return REG_DWORD_TYPE;
    // SMTP\Domains holds the count and the numbered domain strings; any other name there falls
    // through to none.
    if (s[0] == "smtp" && s[1] == "domains") {
        if (n == "ndomains") return REG_DWORD_TYPE;
        if (index) return REG_SZ_TYPE;
    }
    // A category subsection such as Whitelist\<category> holds nentries and numbered entries. A
    // numbered subsection holds one condition's type and parameter.
    if (s[0] == "whitelist" || s[0] == "blacklist") {
        if (isFilterCategory(s[1]) && n == "nentries") return REG_DWORD_TYPE;
        if (isFilterCategory(s[1]) && index) return REG_SZ_TYPE;
        if (isIndex(s[1]) && n == "iftype") return REG_DWORD_TYPE;
        if (isIndex(s[1]) && n == "if_parameter") return REG_SZ_TYPE;
    }
    return std::nullopt;
}

// ---- show

struct ShowBlock {
    // Section name as printed.
    std::string section;
    // Name/value pairs in output order.
    std::vector<std::pair<std::string, std::string>> lines;
};

// Masked keys give kMask or "", text keys give their text, and all other keys give their number in
// decimal.
std::string keyValue(const SettingKey& key, const Korvex_Configuration& model) {
    if (key.masked) return KeyText(key, model).empty() ? "" : kMask;
    if (key.IsText()) return KeyText(key, model);
    return std::to_string(KeyNumber(key, model));
}

// One line per account field, in AccountFields order, with Secret fields masked like keyValue
// does.
std::vector<std::pair<std::string, std::string>> accountLines(const POP3_IMAP_Properties& account) {
    std::vector<std::pair<std::string, std::string>> lines;
    for (const AccountField& field : AccountFields()) {
        std::string value;
        if (field.type == KeyType::Secret)
            value = AccountText(field, account).empty() ? "" : kMask;
        else if (field.type == KeyType::Text)
            value = AccountText(field, account);
        else
            value = std::to_string(AccountNumber(field, account));
        lines.emplace_back(field.name, value);
    }
    return lines;
}

// Labels count up from first: {"a", "b"} with first 1 gives 1 = a and 2 = b.
std::vector<std::pair<std::string, std::string>> numbered(const std::vector<std::string>& texts, int first) {
    std::vector<std::pair<std::string, std::string>> lines;
    for (size_t i = 0; i < texts.size(); ++i) lines.emplace_back(std::to_string(first + i), texts[i]);
    return lines;
}

// The blocks in the order of the key table, each section followed by its lists.
std::vector<ShowBlock> showBlocks(const Korvex_Configuration& model) {
    // First pass: group the key table by section in the order each section first appears. where
    // maps a section to its block index, so keys of one section spread through the table still
    // land in one block.
    std::vector<ShowBlock> blocks;
    std::map<std::string, size_t> where;
    for (const SettingKey& key : SettingKeys()) {
        if (!where.count(key.section)) {
            where[key.section] = blocks.size();
            blocks.push_back({key.section, {}});
        }
        blocks[where[key.section]].lines.emplace_back(key.name, keyValue(key, model));
    }
    // Second pass: add the list data. Spam servers go into the Spam block itself, numbered from 0.
    // SMTP\Domains, POP3\N and Schedule\N blocks follow their parent, numbered from 1. These
    // comparisons are exact, so they only fire when the table spells the sections this way.
    std::vector<ShowBlock> out;
    for (ShowBlock& block : blocks) {
        // Copied because block is moved out below, before the comparisons that follow.
        const std::string section = block.section;
        if (section == "Spam")
            for (size_t i = 0; i < model.Spamservers.size(); ++i)
                block.lines.emplace_back(std::to_string(i), model.Spamservers[i].name);
        out.push_back(std::move(block));
        if (section == "SMTP") out.push_back({"SMTP\\Domains", numbered(model.Domains, 1)});
        if (section == "POP3")
            for (size_t i = 0; i < model.Accounts.size(); ++i)
                out.push_back({"POP3\\" + std::to_string(i + 1), accountLines(model.Accounts[i])});
        if (section == "Schedule")
            for (size_t i = 0; i < model.Schedule.size(); ++i) {
                const Scheduletime& e = model.Schedule[i];
                out.push_back({"Schedule\\" + std::to_string(i + 1),
                               {{"Weekday", std::to_string(e.Weekday)},
                                {"Hour", std::to_string(e.Hour)},
                                {"Minute", std::to_string(e.Minute)}}});
            }
    }
    // Whitelist and blacklist come after all table sections, with one block per category even when
    // it is empty.
    for (const auto& [name, list] : {std::pair{"Whitelist", &model.Whitelist}, std::pair{"Blacklist", &model.Blacklist}})
        for (int c = 0; c < kFilterCategories; ++c)
            out.push_back({std::string(name) + "\\" + kFilterCategoryNames[c], numbered(list->entries[c], 1)});
    // Exchanged_Domains is always the last block, with lines such as "0 = old -> new" numbered
    // from 0.
    ShowBlock pairs{"Exchanged_Domains", {}};
    for (size_t i = 0; i < model.Exchanged_Domains.size(); ++i)
        pairs.lines.emplace_back(std::to_string(i),
                                 model.Exchanged_Domains[i].oldDomain + " -> " + model.Exchanged_Domains[i].newDomain);
    out.push_back(std::move(pairs));
    return out;
}

// A prefix match over normalised parts. Filter "pop3" matches "POP3", "POP3\1" and "POP3\2", while
// "pop3/1" matches only "POP3\1". An empty filter has no parts and matches every block.
bool sectionMatches(const std::string& section, const std::string& filter) {
    const std::vector<std::string> want = sectionParts(filter);
    const std::vector<std::string> have = sectionParts(section);
    return want.size() <= have.size() && std::equal(want.begin(), want.end(), have.begin());
}

// ---- shared by the list commands

Korvex_Configuration inspect(RegistryStore& store) {
    // writeBack false keeps listing from writing loaded defaults back into the store.
    Korvex_Configuration model(store);
    Korvex_Configuration::LoadOptions options;
    options.writeBack = false;
    model.LoadConfiguration(kProductKey, options);
    return model;
}

// Callers run this inside the same transaction as their change, so the flag and the change land
// together.
void signalChange(const ProductKey& product) { product.WriteNumber("General", "Updated", 1); }

// Turns echo off on the terminal for its lifetime.
class EchoOff {
public:
    // If stdin is no terminal, tcgetattr fails, nothing changes and active_ stays false. TCSAFLUSH
    // also discards input typed before the switch.
    EchoOff() {
        if (::tcgetattr(STDIN_FILENO, &saved_) != 0) return;
        termios quiet = saved_;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        active_ = ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
    }
    // Restores only what the constructor actually changed.
    ~EchoOff() {
        if (active_) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_);
    }

private:
    // Terminal settings at construction, restored by the destructor.
    termios saved_{};
    // Set only when echo was really switched off.
    bool active_ = false;
};

// The password from standard input: never from the command line, where the
// shell history and the process list would keep it.
std::string readPassword(std::istream& in, std::ostream& err) {
    // Prompts with echo off only when reading std::cin from a terminal; a pipe or another stream
    // is read as one silent line. The prompt goes to err so out stays clean. End of input gives
    // "".
    std::string line;
    if (&in == &std::cin && ::isatty(STDIN_FILENO)) {
        err << "Password: " << std::flush;
        // Scoped to the getline alone, so echo is back before the newline below.
        EchoOff quiet;
        std::getline(in, line);
        // Enter was not echoed, so the line break is written here.
        err << "\n";
    } else {
        std::getline(in, line);
    }
    // Drops a CR from CRLF input, so a password piped from such a file matches the typed one.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

// Thrown by the parsing helpers and caught in RunAccountCommand, which prints text and returns 2.
struct UsageError {
    std::string text;
};

uint32_t numberArgument(const std::string& option, const std::string& value) {
    // At most 9 digits keeps the value under 10^9, so stoul cannot overflow and the cast fits.
    // "30" passes; "-1", "3s" and "1234567890" are rejected.
    if (!isIndex(value) || value.size() > 9) throw UsageError{option + " needs a number, not '" + value + "'"};
    return static_cast<uint32_t>(std::stoul(value));
}

POP3_IMAP_Properties parseAccount(const std::vector<std::string>& args, std::istream& in, std::ostream& err) {
    // args[0] is the verb "add", so the loop starts at 1.
    POP3_IMAP_Properties account;
    account.Distribute = 1;  // recipients from the headers unless --forward-all-to
    // Left empty until all options are known, so the default can follow --imap and --ssl in any
    // order.
    std::optional<uint32_t> port;
    bool namedExplicitly = false;
    OAuthAddOptions oauth;
    bool oauthOptionSeen = false;
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string& option = args[i];
        // Consumes the next argument by advancing the loop index, and throws when the option is
        // the last word.
        auto value = [&]() -> const std::string& {
            if (i + 1 >= args.size()) throw UsageError{option + " needs a value"};
            return args[++i];
        };
        if (option == "--server") account.Server = value();
        else if (option == "--user") account.Username = value();
        else if (option == "--port") port = numberArgument(option, value());
        else if (option == "--imap") account.IMAP_not_POP = true;
        else if (option == "--ssl") account.SSL = true;
        else if (option == "--no-verify") account.SSL_verify = 0;
        else if (option == "--forward-all-to") {
            // Forwarding everything to one address turns off header-based distribution.
            account.Forward_all_to = value();
            account.Distribute = 0;
        } else if (option == "--reroute-unknown-to") {
            account.Reroute_unknown_to = value();
            account.Reroute_unknown = true;
        } else if (option == "--name") {
            account.Displayname = value();
            namedExplicitly = true;
        } else if (option == "--leave-on-host") account.Leave_Mail_on_Host = numberArgument(option, value());
        else if (option == "--leave-days") account.Leave_Mail_on_Host_days = numberArgument(option, value());
        else if (option == "--timeout") account.Timeout = numberArgument(option, value());
        else if (option == "--schedule-delay") account.Schedule_delay = numberArgument(option, value());
        else if (option == "--password") throw UsageError{"the password is read from standard input, never from the command line"};
        else if (TakeOAuthOption(option, value, oauth)) oauthOptionSeen = true;
        else throw UsageError{"unknown option '" + option + "'"};
    }
    // OAuth options without a provider are rejected, not ignored.
    if (oauthOptionSeen && oauth.provider.empty()) throw UsageError{"the OAuth options need --oauth PROVIDER"};
    if (!oauth.provider.empty()) {
        bool serverFromPreset = false;
        const std::string problem = ApplyOAuthOptions(oauth, account, serverFromPreset);
        if (!problem.empty()) throw UsageError{problem};
        // A preset that filled in the server gets 993 unless --port was given.
        if (serverFromPreset && !port) port = 993;
    }
    // Checked after the OAuth step, because a preset may supply the server.
    if (account.Server.empty() || account.Username.empty()) throw UsageError{"--server and --user are required"};
    // Rejects 0, whether it came from --schedule-delay 0 or was left in the account unchanged.
    if (account.Schedule_delay == 0) throw UsageError{"--schedule-delay must be at least 1"};
    // Default ports: IMAP 993 with SSL or 143 without, POP3 995 or 110. For example, --imap
    // without --ssl gives 143.
    account.Port = port.value_or(account.IMAP_not_POP ? (account.SSL ? 993 : 143) : (account.SSL ? 995 : 110));
    // e.g. --user ann --server mail.example.org gives "ann/mail.example.org".
    if (!namedExplicitly) account.Displayname = account.Username + "/" + account.Server;
    // An OAuth mailbox has no password; a confidential client has a secret.
    if (oauth.provider.empty())
        account.Password = readPassword(in, err);
    else if (oauth.readClientSecret)
        account.OAuth_Client_Secret = readPassword(in, err);
    return account;
}

int accountAdd(RegistryStore& store, const std::vector<std::string>& args, std::istream& in, std::ostream& out,
               std::ostream& err) {
    // Parsing and the password prompt finish before the transaction, so a usage error or slow
    // typing never holds the store.
    const POP3_IMAP_Properties account = parseAccount(args, in, err);
    size_t index = 0;
    store.Transaction([&] {
        const ProductKey product(store, kProductKey);
        // Accounts are numbered from 1: with nPOP3 = 2, the new account goes to POP3\3.
        index = product.ReadNumber("POP3", "nPOP3", 0) + 1;
        ccRegistry_Key key = product.CreateSection("POP3\\" + std::to_string(index));
        SaveAccount(key, account);
        // The count is raised only after the section is written, inside the same transaction.
        product.WriteNumber("POP3", "nPOP3", index);
        signalChange(product);
    });
    out << "account " << index << " added: " << account.Displayname << "\n";
    // An OAuth account needs a sign-in; without a device URL the hint adds --auth-code.
    if (account.Auth_Method == kAuthOAuth)
        out << "sign it in once: korvexctl account oauth-login " << index << (account.OAuth_Device_URL.empty() ? " --auth-code" : "")
            << "\n";
    return 0;
}

int accountList(RegistryStore& store, std::ostream& out) {
    const Korvex_Configuration model = inspect(store);
    for (size_t i = 0; i < model.Accounts.size(); ++i) {
        const POP3_IMAP_Properties& a = model.Accounts[i];
        // Numbered from 1 to match POP3\N. A password is only masked, and an OAuth account without
        // a refresh token is flagged as not signed in.
        out << i + 1 << ": " << a.Displayname << "  " << (a.IMAP_not_POP ? "imap" : "pop3") << (a.SSL ? "+ssl" : "")
            << " " << a.Server << ":" << a.Port << " user=" << a.Username
            << (a.Auth_Method == kAuthOAuth ? std::string(" oauth") + (a.OAuth_Refresh_Token.empty() ? " (not signed in)" : "")
                                             : std::string(" password=") + (a.Password.empty() ? "" : kMask))
            << " "
            << (a.Distribute == 1 ? "recipients from headers" : "all to " + a.Forward_all_to) << "\n";
    }
    if (model.Accounts.empty()) out << "no accounts\n";
    return 0;
}

int accountRemove(RegistryStore& store, const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    // Exactly the verb and one selector.
    if (args.size() != 2) throw UsageError{"usage: korvexctl account remove INDEX|NAME"};
    bool removed = false;
    std::string name;
    store.Transaction([&] {
        const ProductKey product(store, kProductKey);
        std::vector<POP3_IMAP_Properties> accounts =
            LoadAccounts(product, product.ReadText("Advanced", "TLS_Provider_Domain", ""));
        auto it = accounts.end();
        // An all-digit selector under 9 digits is a 1-based index; anything else is matched to
        // display names through SameKeyName, first match only. A display name made only of digits
        // is therefore read as an index.
        if (isIndex(args[1]) && args[1].size() < 9) {
            const size_t index = std::stoul(args[1]);
            // An index out of range leaves it at end, which is treated as not found.
            if (index >= 1 && index <= accounts.size()) it = accounts.begin() + (index - 1);
        } else {
            it = std::find_if(accounts.begin(), accounts.end(),
                              [&](const auto& a) { return SameKeyName(a.Displayname, args[1]); });
        }
        // Returns without writing, so removed stays false and nothing is signalled.
        if (it == accounts.end()) return;
        name = it->Displayname;
        // The old count: removing #1 of 3 rewrites POP3\1 and POP3\2 through SaveAccounts and
        // deletes POP3\3.
        const size_t last = accounts.size();
        accounts.erase(it);
        SaveAccounts(product, accounts);
        // The old last element would only be ignored; it still holds a password.
        product.DeleteSection("POP3\\" + std::to_string(last));
        signalChange(product);
        removed = true;
    });
    if (!removed) {
        err << "korvexctl account remove: no account '" << args[1] << "'\n";
        return 1;
    }
    out << "account removed: " << name << "\n";
    return 0;
}

bool validDomain(const std::string& domain) {
    // Only rejects empty names, whitespace and '@'; "localhost" passes.
    return !domain.empty() &&
           std::none_of(domain.begin(), domain.end(), [](unsigned char c) { return std::isspace(c) || c == '@'; });
}

}  // namespace

// Public entry to readPassword for other command files.
std::string ReadPasswordLine(std::istream& in, std::ostream& err) { return readPassword(in, err); }

// Lower-cased parts are joined with "\" ("Pop3/1" becomes "pop3\1"). The scalar table is checked
// first, then the "_is_encrypted" companion of each secret key, then the list and run-time names.
std::optional<uint32_t> KnownKeyType(const std::string& section, const std::string& name) {
    const std::vector<std::string> parts = sectionParts(section);
    std::string joined;
    for (const std::string& part : parts) joined += (joined.empty() ? "" : "\\") + part;
    if (const SettingKey* key = FindSettingKey(joined, name)) return key->RegistryType();
    for (const SettingKey& key : SettingKeys())
        if (key.type == KeyType::Secret && SameKeyName(key.section, joined) && SameKeyName(key.name + "_is_encrypted", name))
            return REG_DWORD_TYPE;
    return listOrRuntimeKeyType(parts, LowerCase(name));
}

std::vector<std::string> NearestKnownKeys(const std::string& section, const std::string& name) {
    const std::vector<std::string> parts = sectionParts(section);
    // Account fields are offered under the named account, or under POP3\1 when the section is not
    // an account.
    const bool inAccount = parts.size() == 2 && parts[0] == "pop3" && isIndex(parts[1]);
    const std::string accountSection = "POP3\\" + (inAccount ? parts[1] : std::string("1"));
    std::string joined;
    for (const std::string& part : parts) joined += (joined.empty() ? "" : "\\") + part;

    // A name a few typing slips away; the key in another section counts one more.
    const size_t reach = std::max<size_t>(2, name.size() / 3);
    // Ordered by distance; keys at equal distance keep the order in which they were considered.
    std::multimap<size_t, std::string> near;
    auto consider = [&](const std::string& keySection, const std::string& keyName) {
        const size_t distance = EditDistanceNoCase(name, keyName);
        if (distance > reach) return;
        std::string shown = keySection;
        std::replace(shown.begin(), shown.end(), '\\', '/');
        // One is added when the key lives in another section, so a same-distance match in the
        // given section ranks first.
        near.emplace(distance + (SameKeyName(keySection, joined) ? 0 : 1), shown + " " + keyName);
    };
    for (const SettingKey& key : SettingKeys()) consider(key.section, key.name);
    for (const AccountField& field : AccountFields()) consider(accountSection, field.name);

    std::vector<std::string> nearest;
    // Stops at three and skips a "SECTION NAME" already taken.
    for (const auto& [distance, key] : near) {
        if (nearest.size() == 3) break;
        if (std::find(nearest.begin(), nearest.end(), key) == nearest.end()) nearest.push_back(key);
    }
    return nearest;
}

std::optional<std::string> UnstoredKeyValue(RegistryStore& store, const std::string& section, const std::string& name,
                                            const std::string& programFolder) {
    const std::vector<std::string> parts = sectionParts(section);
    std::string joined;
    for (const std::string& part : parts) joined += (joined.empty() ? "" : "\\") + part;
    const SettingKey* key = FindSettingKey(joined, name);
    // The index must be under 9 digits, so the stoul below cannot overflow.
    const bool inAccount = parts.size() == 2 && parts[0] == "pop3" && isIndex(parts[1]) && parts[1].size() < 9;
    const AccountField* field = inAccount ? FindAccountField(name) : nullptr;
    // Returns before loading anything for names neither table knows.
    if (!key && !field) return std::nullopt;

    // The loaded model holds every default, derived ones included.
    Korvex_Configuration model(store);
    Korvex_Configuration::LoadOptions options;
    // The program folder is passed so that derived defaults resolve the way the daemon loads them.
    options.programFolder = programFolder;
    options.writeBack = false;
    model.LoadConfiguration(kProductKey, options);
    if (key) {
        // Numbers are printed in decimal; masked text becomes kMask only when it is set.
        if (!key->IsText()) return std::to_string(KeyNumber(*key, model));
        const std::string& text = KeyText(*key, model);
        return key->masked && !text.empty() ? kMask : text;
    }
    // field is non-null only when inAccount, so parts[1] is a short digit string.
    const size_t index = std::stoul(parts[1]);
    // An account that does not exist has no value.
    if (index < 1 || index > model.Accounts.size()) return std::nullopt;
    const POP3_IMAP_Properties& account = model.Accounts[index - 1];
    if (field->type == KeyType::Secret) return AccountText(*field, account).empty() ? "" : kMask;
    if (field->type == KeyType::Text) return AccountText(*field, account);
    return std::to_string(AccountNumber(*field, account));
}

int ShowEffectiveSettings(RegistryStore& store, std::optional<std::string> section, std::ostream& out,
                          const std::string& programFolder) {
    // Loaded like UnstoredKeyValue, with writeBack off, so showing never writes.
    Korvex_Configuration model(store);
    Korvex_Configuration::LoadOptions options;
    options.programFolder = programFolder;
    options.writeBack = false;
    model.LoadConfiguration(kProductKey, options);

    bool any = false;
    for (const ShowBlock& block : showBlocks(model)) {
        // sectionMatches treats the filter as a prefix, so "POP3" also prints every POP3\N block.
        if (section && !sectionMatches(block.section, *section)) continue;
        any = true;
        out << "[" << block.section << "]\n";
        for (const auto& [name, value] : block.lines) out << name << " = " << value << "\n";
        out << "\n";
    }
    // Only reachable with a filter: showBlocks always emits Exchanged_Domains, so without a filter
    // at least one block prints.
    if (!any) {
        out << "no section '" << section.value_or("") << "'\n";
        return 1;
    }
    return 0;
}


int RunPasswordCommand(RegistryStore& store, const std::vector<std::string>& args, std::istream& in,
                       std::ostream& out, std::ostream& err) {
    // '/' becomes '\' so "Advanced/X" and "Advanced\X" look up the same key.
    std::string section = args.size() == 2 ? args[0] : "";
    std::replace(section.begin(), section.end(), '/', '\\');
    const SettingKey* key = args.size() == 2 ? FindSettingKey(section, args[1]) : nullptr;
    // Only masked keys are accepted; a wrong word count or an unmasked key gets the usage text and
    // 2.
    if (!key || !key->masked) {
        err << "usage: korvexctl password SECTION NAME   (the new password is read from standard input)\n"
               "  for a password setting such as Lindquay LDAP_BindPassword or Send Out_SMTP_Password;\n"
               "  account passwords: korvexctl account remove + account add\n";
        return 2;
    }
    // Not loaded: only this one key's text is set, and SaveSettingKey writes only that key.
    Korvex_Configuration model(store);
    // Read before the transaction, so the store is not held while waiting for input.
    SetKeyText(*key, model, readPassword(in, err));
    store.Transaction([&] {
        const ProductKey product(store, kProductKey);
        // Creates the section if it is missing, so a first-time setting can be stored.
        ccRegistry_Key target = product.CreateSection(key->section);
        SaveSettingKey(*key, target, model);  // scrambled where the setting is stored scrambled
        signalChange(product);
    });
    out << key->section << "\\" << key->name << " set.\n";
    return 0;
}


// Printed together with kOAuthAccountUsage by --help, and also used for errors.
constexpr const char* kAccountUsage =
    "usage: korvexctl account add --server HOST --user NAME [options]   (password on standard input)\n"
    "       korvexctl account list\n"
    "       korvexctl account remove INDEX|NAME\n"
    "options of add:\n"
    "  --imap                 IMAP instead of POP3\n"
    "  --ssl                  implicit TLS (ports 995/993)\n"
    "  --port N               another port\n"
    "  --no-verify            accept any server certificate (SSL_verify 0)\n"
    "  --name TEXT            the account's display name (default USER/HOST)\n"
    "  --forward-all-to ADDR  deliver everything to ADDR instead of the header recipients\n"
    "  --reroute-unknown-to ADDR  reroute mail for unknown recipients\n"
    "  --leave-on-host 0|1|2  0 delete after download, 1 leave, 2 leave for --leave-days N days\n"
    "  --timeout SECONDS      --schedule-delay N (fetch in every Nth cycle)\n";

int RunAccountCommand(RegistryStore& store, const std::vector<std::string>& args, std::istream& in,
                      std::ostream& out, std::ostream& err) {
    // --help anywhere in the arguments wins over every verb.
    if (std::find(args.begin(), args.end(), "--help") != args.end()) {
        out << kAccountUsage << kOAuthAccountUsage;
        return 0;
    }
    // Handled outside the try, so this handler never converts oauth-login errors.
    if (!args.empty() && args[0] == "oauth-login") return RunOAuthLogin(store, args, in, out, err);
    try {
        if (!args.empty() && args[0] == "add") return accountAdd(store, args, in, out, err);
        // "list" with extra words falls through to the usage error.
        if (!args.empty() && args[0] == "list" && args.size() == 1) return accountList(store, out);
        if (!args.empty() && args[0] == "remove") return accountRemove(store, args, out, err);
        // An unknown verb or missing verb prints the full usage on a new line and returns 2.
        throw UsageError{std::string("\n") + kAccountUsage};
    } catch (const UsageError& e) {
        err << "korvexctl account: " << e.text << "\n";
        return 2;
    }
}

int RunDomainCommand(RegistryStore& store, const std::vector<std::string>& args, std::ostream& out,
                     std::ostream& err) {
    const std::string verb = args.empty() ? "" : args[0];
    // list takes no further words; add and remove need at least one domain.
    if (verb == "list" && args.size() == 1) {
        const Korvex_Configuration model = inspect(store);
        for (const std::string& domain : model.Domains) out << domain << "\n";
        if (model.Domains.empty()) out << "no local domains\n";
        return 0;
    }
    if ((verb != "add" && verb != "remove") || args.size() < 2) {
        err << "korvexctl domain: usage: korvexctl domain add|list|remove DOMAIN...\n";
        return 2;
    }
    // All names are checked before the transaction, so one bad name leaves the list untouched.
    for (size_t i = 1; i < args.size(); ++i)
        if (!validDomain(args[i])) {
            err << "korvexctl domain: '" << args[i] << "' is not a domain name\n";
            return 2;
        }
    int result = 0;
    store.Transaction([&] {
        const ProductKey product(store, kProductKey);
        std::vector<std::string> domains = LoadDomains(product);
        bool changed = false;
        for (size_t i = 1; i < args.size(); ++i) {
            // Lower-cased before lookup, so "Example.COM" matches a stored "example.com".
            // Repeating a name in one add reports the second as already listed.
            const std::string domain = LowerCase(args[i]);
            auto it = std::find(domains.begin(), domains.end(), domain);
            if (verb == "add" && it == domains.end()) {
                domains.push_back(domain);
                changed = true;
                out << "domain added: " << domain << "\n";
            } else if (verb == "add") {
                out << "domain already listed: " << domain << "\n";
            } else if (it != domains.end()) {
                domains.erase(it);
                changed = true;
                out << "domain removed: " << domain << "\n";
            } else {
                // A missing domain sets result to 1, but the other names are still processed and
                // saved.
                err << "korvexctl domain remove: no domain '" << domain << "'\n";
                result = 1;
            }
        }
        // Nothing is saved or signalled when no name changed the list.
        if (!changed) return;
        SaveDomains(product, domains);
        signalChange(product);
    });
    return result;
}

}  // namespace korvex
