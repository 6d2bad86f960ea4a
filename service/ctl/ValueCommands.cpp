// korvexctl show, get, set: single values of the product key.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <ostream>

#include "config/model/Korvex_Configuration.h"
#include "config/model/ListSettings.h"
#include "log/Catalogue.h"
#include "base/Strings.h"
#include "config/store/RegistryStore.h"
#include "config/store/ccRegistry_Key.h"
#include "base/ccException.h"
#include "service/ctl/CtlCommands.h"
#include "service/ctl/RuleCommands.h"
#include "service/ctl/SettingsCommands.h"

namespace korvex {
namespace {


// Full path including the root name, as KeyExists expects; showKey strips that root prefix again
// before opening the key under LocalMachine.
std::string productPath() { return std::string(ccRegistry_Key::kRootName) + "\\" + ProductKeyPath(kProductKey); }

// Masks secret names first, then prefers text, then decimal for a DWORD; anything else is
// lowercase hex of the stored bytes, so bytes 0x0a 0xff print as hex:0aff.
std::string displayValue(const ccRegistry_Value& value) {
    if (IsSecretName(value.name)) return "********";
    if (auto text = value.Text()) return *text;
    if (value.type == REG_DWORD_TYPE) return std::to_string(value.Number());
    std::string hex;
    static const char* digits = "0123456789abcdef";
    for (uint8_t b : value.StoredBytes()) hex += {digits[b >> 4], digits[b & 15]};
    return "hex:" + hex;
}

// Recurses depth-first into subkeys; label is the section path relative to the product key, empty
// for the product key itself.
void showKey(RegistryStore& store, const std::string& path, const std::string& label, std::ostream& out) {
    ccRegistry_Key key(store, ccRegistry_Key::Root::LocalMachine);
    if (!key.OpenSubKey(path.substr(std::string(ccRegistry_Key::kRootName).size() + 1))) return;
    auto values = key.EnumValues();
    // The product key always gets a header, a subkey only when it holds values, so an empty
    // intermediate key shows no header though its children still do.
    if (!values.empty() || label.empty()) out << "[" << (label.empty() ? kProductKey : label) << "]\n";
    for (const auto& v : values) out << "  " << v->name << " = " << displayValue(*v) << "\n";
    for (const auto& child : key.EnumSubKeys())
        showKey(store, path + "\\" + child, label.empty() ? child : label + "\\" + child, out);
}

// Only a whole decimal string is accepted: a leading minus is read as a signed 32-bit number and
// kept as its bit pattern, so -1 gives 4294967295; a plus sign, trailing characters or an
// out-of-range value give nullopt.
std::optional<uint32_t> parseNumber(const std::string& text) {
    if (text.empty()) return std::nullopt;
    const char* begin = text.data();
    const char* end = begin + text.size();
    if (text[0] == '-') {
        int32_t signedNumber = 0;
        auto [p, ec] = std::from_chars(begin, end, signedNumber);
        if (ec != std::errc() || p != end) return std::nullopt;
        return static_cast<uint32_t>(signedNumber);
    }
    uint32_t number = 0;
    auto [p, ec] = std::from_chars(begin, end, number);
    if (ec != std::errc() || p != end) return std::nullopt;
    return number;
}

// Returns a closed key when the section cannot be opened or created, so callers test IsOpen.
ccRegistry_Key openSection(RegistryStore& store, const std::string& section, bool create) {
    ccRegistry_Key key(store, ccRegistry_Key::Root::LocalMachine);
    const std::string path = ProductKeyPath(kProductKey) + SectionPath(section);
    if (create ? !key.CreateSubKey(path) : !key.OpenSubKey(path)) key.Close();
    return key;
}

}  // namespace

// Leading slashes are dropped, so /Accounts/1 and Accounts/1 both become \Accounts\1, and an empty
// section gives an empty path, meaning the product key itself.
std::string SectionPath(const std::string& section) {
    std::string path;
    for (char c : section) path += c == '/' ? '\\' : c;
    while (!path.empty() && path.front() == '\\') path.erase(0, 1);
    return path.empty() ? std::string() : "\\" + path;
}

// Matching is in lower case, so SMTP_Password counts as secret: show and get mask it and set
// refuses it.
bool IsSecretName(const std::string& name) {
    const std::string n = LowerCase(name);
    if (n.ends_with("_is_encrypted")) return false;  // the scheme number beside a secret
    return n.find("password") != std::string::npos || n == "pw" || n.find("passwd") != std::string::npos ||
           n.find("secret") != std::string::npos || n.ends_with("refresh_token");
}

int CmdShow(const CtlArgs& rawArgs, CtlContext& ctx) {
    CtlArgs args;
    bool raw = false;
    // --raw may stand anywhere; every other word is kept in order.
    for (const auto& a : rawArgs) (a == "--raw" ? raw = true : (args.push_back(a), false));
    if (args.size() > 1) throw ccException("usage: korvexctl show [SECTION] [--raw]");
    if (!raw)
        return ShowEffectiveSettings(ctx.store, args.empty() ? std::nullopt : std::optional(args[0]), ctx.out,
                                     ctx.programFolder);
    std::string path = productPath();
    std::string label;
    if (!args.empty()) {
        path += SectionPath(args[0]);
        label = SectionPath(args[0]).substr(1);
        // Checked here because showKey prints nothing for a missing key; this makes an unknown
        // section exit status 1 instead of an empty listing.
        if (!ctx.store.KeyExists(path)) {
            ctx.err << "korvexctl show: no section '" << args[0] << "'\n";
            return 1;
        }
    }
    showKey(ctx.store, path, label, ctx.out);
    return 0;
}

int CmdGet(const CtlArgs& args, CtlContext& ctx) {
    if (args.size() != 2) throw ccException("usage: korvexctl get SECTION NAME");
    ccRegistry_Key key = openSection(ctx.store, args[0], false);
    auto value = key.IsOpen() ? key.QueryValue(args[1]) : nullptr;
    if (!value) {
        // not stored: the daemon uses the default, so that is the value
        if (auto fallback = UnstoredKeyValue(ctx.store, args[0], args[1], ctx.programFolder)) {
            ctx.out << *fallback << "\n";
            return 0;
        }
        ctx.err << "korvexctl get: no value " << args[0] << "\\" << args[1] << "\n";
        return 1;
    }
    ctx.out << displayValue(*value) << "\n";
    return 0;
}

// The values that say how many records a list has.
static constexpr std::string_view kListCountNames[] = {"nPOP3", "nSchedule", "nDomains", "nEntries", "nIFs", "nServers", "nRules", "nRuleIFs"};

// A negative or huge count would make the daemon build that many records.
static void refuseAbsurdCount(const std::string& name, const std::string& text) {
    bool isCount = false;
    for (std::string_view count : kListCountNames) isCount = isCount || LowerCase(name) == LowerCase(count);
    if (!isCount) return;
    const std::string digits = Trimmed(text);
    // At most nine plain digits after trimming, so stoul always succeeds and no sign gets through:
    // -3 is refused, 0012 is read as 12 before the comparison.
    const bool plain = !digits.empty() && digits.size() <= 9 && digits.find_first_not_of("0123456789") == std::string::npos;
    if (!plain || std::stoul(digits) > kMaxListCount)
        throw ccException(FormatText("%s: a count must be between 0 and %d", name, static_cast<long long>(kMaxListCount)));
}

int CmdSet(const CtlArgs& args, CtlContext& ctx) {
    CtlArgs words;
    std::optional<uint32_t> forced;
    bool force = false;
    // Flags may stand anywhere among the words; a later type flag overrides an earlier one.
    for (const auto& a : args) {
        if (a == "--dword") forced = REG_DWORD_TYPE;
        else if (a == "--sz") forced = REG_SZ_TYPE;
        else if (a == "--force") force = true;
        else words.push_back(a);
    }
    if (words.size() != 3) throw ccException("usage: korvexctl set SECTION NAME VALUE [--dword|--sz] [--force]");
    const std::string& name = words[1];
    const std::string& text = words[2];
    // Checked before the name check, so even --force cannot store a secret through set.
    if (IsSecretName(name))
        throw ccException("a password is never given on the command line: use korvexctl password " + words[0] + " " +
                          name + " (reads standard input)");
    const auto known = KnownKeyType(SectionPath(words[0]).substr(1), name);
    // A mistyped name would be stored and silently never read.
    if (!known && !force) {
        // With two suggestions the message ends "; did you mean A or B? (--force stores it
        // anyway)".
        std::string refusal = "the settings have no key " + words[0] + " " + name;
        const std::vector<std::string> nearest = NearestKnownKeys(words[0], name);
        for (size_t i = 0; i < nearest.size(); ++i) refusal += (i == 0 ? "; did you mean " : " or ") + nearest[i];
        throw ccException(refusal + (nearest.empty() ? "" : "?") + " (--force stores it anyway)");
    }
    // Runs before the section is created, so a refused count leaves no new key behind.
    refuseAbsurdCount(name, text);
    ccRegistry_Key key = openSection(ctx.store, words[0], true);
    if (!key.IsOpen()) throw ccException("cannot create section " + words[0]);
    // Precedence: explicit flag, then the known type, then the stored value's type (anything not
    // DWORD becomes text), then DWORD if the text parses; an unknown new name set to 25 with
    // --force thus becomes DWORD 25.
    uint32_t type = REG_SZ_TYPE;
    if (forced) {
        type = *forced;
    } else if (known) {
        type = *known;
    } else if (auto existing = key.QueryValue(name)) {
        type = existing->type == REG_DWORD_TYPE ? REG_DWORD_TYPE : REG_SZ_TYPE;
    } else if (parseNumber(text)) {
        type = REG_DWORD_TYPE;
    }
    if (type == REG_DWORD_TYPE) {
        const auto number = parseNumber(text);
        if (!number) throw ccException("'" + text + "' is not a 32-bit number (use --sz for text)");
        key.WriteValue(ccRegistry_Value(name, *number));
    } else {
        key.WriteValue(ccRegistry_Value(name, text));
    }
    return 0;
}

// These forward to their handlers; only account, password and send also get standard input.
int CmdAccount(const CtlArgs& args, CtlContext& ctx) { return RunAccountCommand(ctx.store, args, ctx.in, ctx.out, ctx.err); }

int CmdPassword(const CtlArgs& args, CtlContext& ctx) { return RunPasswordCommand(ctx.store, args, ctx.in, ctx.out, ctx.err); }

int CmdSend(const CtlArgs& args, CtlContext& ctx) { return RunSendCommand(ctx.store, args, ctx.in, ctx.out, ctx.err); }

int CmdDomain(const CtlArgs& args, CtlContext& ctx) { return RunDomainCommand(ctx.store, args, ctx.out, ctx.err); }

int CmdRule(const CtlArgs& args, CtlContext& ctx) { return RunRuleCommand(ctx.store, args, ctx.out, ctx.err); }

}  // namespace korvex
