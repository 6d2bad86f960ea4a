#pragma once
// The table of the scalar settings: one row per key with its section, name,
// type, default, repair and model member. Loading, saving, the configuration
// text, korvexctl's typing and its display are all derived from it, so a new
// setting is one row in SettingKeys.cpp.
#include <cstdint>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "config/store/ccRegistry_Key.h"

namespace korvex {

class Korvex_Configuration;

enum class KeyType {
    Number,          // 32-bit number
    Switch,          // true when non-zero; saved as 0 or 1
    SwitchPositive,  // true when the number taken as signed 32-bit is above 0
    Text,
    Secret,          // a text stored scrambled, with <name>_is_encrypted beside it
};

enum class KeyDefault {
    Fixed,          // the row's own default
    Postmaster,     // the value of SMTP\Postmaster (loaded earlier)
    ArchiveFolder,  // the program folder followed by "archive"
};

enum class KeyRepair {
    None,
    EmptyIsDefault,  // a stored empty text becomes the default
    ZeroIsDefault,   // a stored 0 becomes the default
};

using FieldRef = std::variant<uint32_t*, int64_t*, bool*, std::string*>;

struct SettingKey {
    std::string section;
    std::string name;
    KeyType type;
    uint32_t number = 0;   // default of numbers and switches
    std::string text;      // default of texts
    std::function<FieldRef(Korvex_Configuration&)> field;
    KeyDefault defaultFrom = KeyDefault::Fixed;
    KeyRepair repair = KeyRepair::None;
    bool masked = false;   // a password: never shown
    // Secrets only: stored in scheme 3 (StoreSecret), which carries tokens of
    // any length; the configuration program never reads these.
    bool anyTextScheme = false;
    // The configuration text carries the row from this format version on.
    int textVersion = 41;

    // REG_SZ_TYPE or REG_DWORD_TYPE.
    uint32_t RegistryType() const;
    bool IsText() const { return type == KeyType::Text || type == KeyType::Secret; }
};

// Every scalar key in load order (the order the repairs and derived defaults
// need: SMTP\Postmaster before the operators, Advanced\TLS_Provider_Domain
// before the accounts are read).
const std::vector<SettingKey>& SettingKeys();
// The row of section\name, compared without regard to case; nullptr if none.
const SettingKey* FindSettingKey(const std::string& section, const std::string& name);

// Sets the member of row key to its default.
void ApplyDefault(const SettingKey& key, Korvex_Configuration& model);
// Reads the row's value from its open section key (an unopened key gives the
// default), applying the repair.
void LoadSettingKey(const SettingKey& key, ccRegistry_Key& section, Korvex_Configuration& model);
// Writes the row's member into its section key.
void SaveSettingKey(const SettingKey& key, ccRegistry_Key& section, const Korvex_Configuration& model);

// The member as a number (switches 0 or 1; texts 0) and as a text (texts only).
int64_t KeyNumber(const SettingKey& key, const Korvex_Configuration& model);
const std::string& KeyText(const SettingKey& key, const Korvex_Configuration& model);
// Sets the member from a number (switches: non-zero) or from a text.
void SetKeyNumber(const SettingKey& key, Korvex_Configuration& model, int64_t number);
void SetKeyText(const SettingKey& key, Korvex_Configuration& model, const std::string& text);

// Case-insensitive ASCII comparison, as the store compares key names.
bool SameKeyName(const std::string& a, const std::string& b);

}  // namespace korvex
