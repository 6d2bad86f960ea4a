#pragma once
// An open key of the settings store: a position in the key tree below
// HKEY_LOCAL_MACHINE. Key and value names compare without regard to case.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/store/ccRegistry_Value.h"

namespace korvex {

class RegistryStore;

class ccRegistry_Key {
public:
    enum class Root { LocalMachine };
    static constexpr const char* kRootName = "HKEY_LOCAL_MACHINE";

    // An empty key (no handle) on the process-wide store, or one on the root.
    ccRegistry_Key();
    explicit ccRegistry_Key(Root root);
    // The same on an explicit store (tests, the configuration program).
    explicit ccRegistry_Key(RegistryStore& store);
    ccRegistry_Key(RegistryStore& store, Root root);
    virtual ~ccRegistry_Key() = default;

    // The value, or none when it does not exist or the key is not open.
    virtual std::unique_ptr<ccRegistry_Value> QueryValue(const std::string& name);
    // The value's text if it is a text, "" if it has another type, def if missing.
    virtual std::string ReadString(const std::string& name, const std::string& def);
    // The value's number (first four bytes), def if missing.
    virtual uint32_t ReadDWORD(const std::string& name, uint32_t def);
    // Stores the value's first `size` data bytes under its name and type.
    virtual bool WriteValue(const ccRegistry_Value& value);
    // Creates or opens the subkey (a path with "\" is allowed) and moves there.
    virtual bool CreateSubKey(const std::string& name);

    // Opens an existing subkey and moves there; false leaves the key where it was.
    bool OpenSubKey(const std::string& name);
    // Moves to the key that other is open on (both can then walk independently).
    bool ReopenFrom(const ccRegistry_Key& other);
    void Close();
    bool Flush();
    bool DeleteSubKey(const std::string& name);  // with everything below it
    bool DeleteValue(const std::string& name);
    std::vector<std::string> EnumSubKeys();
    std::vector<std::unique_ptr<ccRegistry_Value>> EnumValues();

    bool IsOpen() const { return path_.has_value(); }
    // The full path of the open key ("HKEY_LOCAL_MACHINE\SOFTWARE\Korvex").
    const std::string& Path() const { return *path_; }

private:
    std::string childPath(const std::string& name) const;

    RegistryStore* store_;
    std::optional<std::string> path_;  // the "handle": set while the key is open
};

// Free accessors: one value of HKEY_LOCAL_MACHINE\SOFTWARE\<product>\<section>.
// Reads never create keys and return the default when anything is missing;
// writes create the keys they need. Results of writes are advisory.
std::string ReadSettingString(const std::string& product, const std::string& section,
                              const std::string& name, const std::string& def);
bool ReadSettingSwitch(const std::string& product, const std::string& section,
                       const std::string& name, bool def);
uint32_t ReadSettingNumber(const std::string& product, const std::string& section,
                           const std::string& name, uint32_t def);
bool WriteSettingString(const std::string& product, const std::string& section,
                        const std::string& name, const std::string& text);
bool WriteSettingNumber(const std::string& product, const std::string& section,
                        const std::string& name, uint32_t number);
bool WriteSettingSwitch(const std::string& product, const std::string& section,
                        const std::string& name, uint8_t flag);

// "SOFTWARE\<product>" below the root, the path the accessors and the
// configuration loader open.
std::string ProductKeyPath(const std::string& product);

}  // namespace korvex
