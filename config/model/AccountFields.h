#pragma once
// The fields of a mailbox account (POP3\<n>) as a table, in the order of the
// configuration text; the loader, saver, text and korvexctl derive from it.
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "config/model/ListRecords.h"
#include "config/model/SettingKeys.h"

namespace korvex {

class ccRegistry_Key;

using AccountMember = std::variant<uint32_t POP3_IMAP_Properties::*, bool POP3_IMAP_Properties::*,
                                   std::string POP3_IMAP_Properties::*>;

struct AccountField {
    const char* name;
    KeyType type;          // Number, Switch, Text, or Secret for the password
    AccountMember member;
    // The first configuration text version that carries the field.
    int textVersion = 1;
};

// Every field of an account, in configuration text order.
const std::vector<AccountField>& AccountFields();
// The field named name (case-insensitive), nullptr if none.
const AccountField* FindAccountField(const std::string& name);

// The scheme value beside the account password.
inline constexpr const char* kPasswordSchemeValue = "PW_is_encrypted";
// The scheme value beside a Secret field: PW_is_encrypted for the password,
// <name>_is_encrypted for the others.
std::string AccountSchemeValue(const AccountField& field);

// Reads one account from its key; a key that is not open gives the defaults.
// Displayname defaults to "Username/Server"; SSL_connect_flags_default to 1
// when Server contains tlsProviderDomain (non-empty), else 0.
POP3_IMAP_Properties LoadAccount(ccRegistry_Key& key, const std::string& tlsProviderDomain);
// Writes every field; the password scrambled when the scheme carries it
// (PW_is_encrypted 2), otherwise as typed (PW_is_encrypted 0).
void SaveAccount(ccRegistry_Key& key, const POP3_IMAP_Properties& account);
// Writes one field (a Secret with its scheme value) and nothing else.
void SaveAccountField(ccRegistry_Key& key, const AccountField& field, const POP3_IMAP_Properties& account);

// The field as a number (switches 0/1) or as a text, and setters.
int64_t AccountNumber(const AccountField& field, const POP3_IMAP_Properties& account);
const std::string& AccountText(const AccountField& field, const POP3_IMAP_Properties& account);
void SetAccountNumber(const AccountField& field, POP3_IMAP_Properties& account, int64_t number);
void SetAccountText(const AccountField& field, POP3_IMAP_Properties& account, const std::string& text);

}  // namespace korvex
