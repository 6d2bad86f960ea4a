/*
 * Each mailbox account setting is one row of a static table that gives its stored value name, its
 * kind and a pointer to a member of POP3_IMAP_Properties. Loading, saving and lookup walk that
 * table rather than naming members. AccountNumber, AccountText and the two setters dispatch on
 * which alternative the variant holds, so any row reads as a number or a text whether its member
 * is uint32_t, bool or string. LoadAccount reads the rows in order but holds back Displayname and
 * SSL_connect_flags_default, then derives their defaults from Username, Server and the provider
 * domain. Secret rows are stored together with a companion scheme value.
 */
#include "config/model/AccountFields.h"

#include <algorithm>
#include <cctype>

#include "config/model/Scramble.h"
#include "config/store/ccRegistry_Key.h"

namespace korvex {
namespace {

using P = POP3_IMAP_Properties;

// Both strings are lowercased as copies, passing each char through unsigned char so that
// std::tolower never receives a negative value. For example, "pop.Example.NET" contains
// "example.net". An empty part matches every text, which is why the caller tests for an empty
// domain first.
bool containsIgnoringCase(const std::string& text, const std::string& part) {
    auto lower = [](std::string s) {
        std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
        return s;
    };
    return lower(text).find(lower(part)) != std::string::npos;
}

}  // namespace

// The table is built once, on the first call. Its row order is the order of every load and save. A
// trailing number sets textVersion; rows without one get 1.
const std::vector<AccountField>& AccountFields() {
    static const std::vector<AccountField> fields = {
        {"Distribute", KeyType::Number, &P::Distribute},
        {"Forward_all_to", KeyType::Text, &P::Forward_all_to},
        {"Leave_Mail_on_Host", KeyType::Number, &P::Leave_Mail_on_Host},
        {"Server", KeyType::Text, &P::Server},
        {"Port", KeyType::Number, &P::Port},
        {"Username", KeyType::Text, &P::Username},
        {"Password", KeyType::Secret, &P::Password},
        {"Timeout", KeyType::Number, &P::Timeout},
        {"Leave_Mail_on_Host_days", KeyType::Number, &P::Leave_Mail_on_Host_days},
        {"Reroute_unknown", KeyType::Switch, &P::Reroute_unknown},
        {"Reroute_unknown_to", KeyType::Text, &P::Reroute_unknown_to},
        {"SSL", KeyType::Switch, &P::SSL},
        {"IMAP_not_POP", KeyType::Switch, &P::IMAP_not_POP},
        {"Displayname", KeyType::Text, &P::Displayname},
        {"Schedule_delay", KeyType::Number, &P::Schedule_delay},
        {"SSL_connect_flags_default", KeyType::Number, &P::SSL_connect_flags_default},
        {"SSL_verify", KeyType::Number, &P::SSL_verify, 41},
        {"Auth_Method", KeyType::Number, &P::Auth_Method, 43},
        {"OAuth_Token_URL", KeyType::Text, &P::OAuth_Token_URL, 43},
        {"OAuth_Device_URL", KeyType::Text, &P::OAuth_Device_URL, 43},
        {"OAuth_Client_ID", KeyType::Text, &P::OAuth_Client_ID, 43},
        {"OAuth_Client_Secret", KeyType::Secret, &P::OAuth_Client_Secret, 43},
        {"OAuth_Scope", KeyType::Text, &P::OAuth_Scope, 43},
        {"OAuth_Refresh_Token", KeyType::Secret, &P::OAuth_Refresh_Token, 43},
    };
    // The table is a static that lives for the whole program, so pointers returned by
    // FindAccountField never dangle.
    return fields;
}

// name is a const char*, so it is copied into a std::string to make == compare contents and not
// pointers. For example, "OAuth_Client_Secret" gives "OAuth_Client_Secret_is_encrypted".
std::string AccountSchemeValue(const AccountField& field) {
    const std::string name = field.name;
    return name == "Password" ? kPasswordSchemeValue : name + "_is_encrypted";
}

// The search is linear and returns the first row whose name satisfies SameKeyName.
const AccountField* FindAccountField(const std::string& name) {
    for (const AccountField& field : AccountFields())
        if (SameKeyName(field.name, name)) return &field;
    return nullptr;
}

POP3_IMAP_Properties LoadAccount(ccRegistry_Key& key, const std::string& tlsProviderDomain) {
    // Numeric rows fall back to this default-built record, for example Port 110 and Timeout 180.
    // Text rows fall back to "" instead.
    const POP3_IMAP_Properties defaults;
    POP3_IMAP_Properties account;
    for (const AccountField& field : AccountFields()) {
        const std::string name = field.name;
        // These two take defaults from other fields, read below.
        if (name == "Displayname" || name == "SSL_connect_flags_default") continue;
        switch (field.type) {
            case KeyType::Number:
            case KeyType::SwitchPositive:
                SetAccountNumber(field, account, key.ReadDWORD(name, AccountNumber(field, defaults)));
                break;
            case KeyType::Switch:
                // Any nonzero stored value becomes true, so a stored 5 loads as 1.
                SetAccountNumber(field, account, key.ReadDWORD(name, AccountNumber(field, defaults)) != 0);
                break;
            case KeyType::Text:
                SetAccountText(field, account, key.ReadString(name, ""));
                break;
            case KeyType::Secret:
                SetAccountText(field, account,
                               RestorePassword(key.ReadString(name, ""), key.ReadDWORD(AccountSchemeValue(field), 0)));
                break;
        }
    }
    // For example, Username "user" and Server "pop.example.org" give "user/pop.example.org" when
    // no value is stored.
    account.Displayname = key.ReadString("Displayname", account.Username + "/" + account.Server);
    const bool atProvider = !tlsProviderDomain.empty() && containsIgnoringCase(account.Server, tlsProviderDomain);
    // For example, with domain "example.net" and Server "imap.EXAMPLE.net" the default is 1. A
    // stored value always takes precedence.
    account.SSL_connect_flags_default = key.ReadDWORD("SSL_connect_flags_default", atProvider ? 1 : 0);
    return account;
}

void SaveAccount(ccRegistry_Key& key, const POP3_IMAP_Properties& account) {
    // Every row is written, including the two derived ones, so after a save their computed
    // defaults become stored values.
    for (const AccountField& field : AccountFields()) SaveAccountField(key, field, account);
}

void SaveAccountField(ccRegistry_Key& key, const AccountField& field, const POP3_IMAP_Properties& account) {
    switch (field.type) {
        case KeyType::Number:
        case KeyType::SwitchPositive:
            key.WriteValue(ccRegistry_Value(field.name, static_cast<uint32_t>(AccountNumber(field, account))));
            break;
        case KeyType::Switch:
            // A switch is normalised to 1 or 0 whatever the member held.
            key.WriteValue(ccRegistry_Value(field.name, AccountNumber(field, account) != 0 ? 1u : 0u));
            break;
        case KeyType::Text:
            key.WriteValue(ccRegistry_Value(field.name, AccountText(field, account)));
            break;
        case KeyType::Secret: {
            // The configuration program reads the password in scheme 2; the
            // OAuth secrets are ours alone and take the scheme that carries any text.
            const std::string& text = AccountText(field, account);
            const StoredPassword stored = std::string(field.name) == "Password" ? StorePassword(text) : StoreSecret(text);
            // The scheme is written before the text, and both go into the same key.
            key.WriteValue(ccRegistry_Value(AccountSchemeValue(field), stored.scheme));
            key.WriteValue(ccRegistry_Value(field.name, stored.text));
            break;
        }
    }
}

int64_t AccountNumber(const AccountField& field, const POP3_IMAP_Properties& account) {
    if (auto m = std::get_if<uint32_t P::*>(&field.member)) return account.**m;
    if (auto m = std::get_if<bool P::*>(&field.member)) return account.**m ? 1 : 0;
    // A string member reads as 0.
    return 0;
}

const std::string& AccountText(const AccountField& field, const POP3_IMAP_Properties& account) {
    // This static empty string lets a reference be returned for non-text members without dangling.
    static const std::string none;
    if (auto m = std::get_if<std::string P::*>(&field.member)) return account.**m;
    return none;
}

void SetAccountNumber(const AccountField& field, POP3_IMAP_Properties& account, int64_t number) {
    // At most one of the two checks matches. A string member is left untouched.
    if (auto m = std::get_if<uint32_t P::*>(&field.member)) account.**m = static_cast<uint32_t>(number);
    if (auto m = std::get_if<bool P::*>(&field.member)) account.**m = number != 0;
}

void SetAccountText(const AccountField& field, POP3_IMAP_Properties& account, const std::string& text) {
    // Non-string members are silently ignored.
    if (auto m = std::get_if<std::string P::*>(&field.member)) account.**m = text;
}

}  // namespace korvex
