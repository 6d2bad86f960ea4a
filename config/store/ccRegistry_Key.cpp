/*
 * A ccRegistry_Key is a cursor on one store key: path_ holds the open key's canonical path and is
 * empty when the key is not open. Opening or creating a subkey moves the same object down the tree
 * rather than returning a new one. On a key that is not open, every operation returns false, null,
 * empty or the caller's default without touching the store. The free ReadSetting and WriteSetting
 * functions each build a key at the root, descend to SOFTWARE\product\section and do a single read
 * or write.
 */
#include "config/store/ccRegistry_Key.h"

#include "config/store/RegistryStore.h"

namespace korvex {

ccRegistry_Key::ccRegistry_Key() : store_(&RegistryStore::Default()) {}
ccRegistry_Key::ccRegistry_Key(Root) : store_(&RegistryStore::Default()), path_(kRootName) {}
ccRegistry_Key::ccRegistry_Key(RegistryStore& store) : store_(&store) {}
ccRegistry_Key::ccRegistry_Key(RegistryStore& store, Root) : store_(&store), path_(kRootName) {}

std::string ccRegistry_Key::childPath(const std::string& name) const {
    std::string relative = name;
    while (!relative.empty() && relative.front() == '\\') relative.erase(0, 1);
    while (!relative.empty() && relative.back() == '\\') relative.pop_back();
    if (relative.empty()) return *path_;
    return *path_ + "\\" + relative;
}

std::unique_ptr<ccRegistry_Value> ccRegistry_Key::QueryValue(const std::string& name) {
    if (!path_) return nullptr;
    auto stored = store_->GetValue(*path_, name);
    if (!stored) return nullptr;
    return std::make_unique<ccRegistry_Value>(
        ccRegistry_Value::FromStored(stored->name, stored->type, std::move(stored->data)));
}

std::string ccRegistry_Key::ReadString(const std::string& name, const std::string& def) {
    auto value = QueryValue(name);
    if (!value) return def;
    // A value that exists but has no text form gives an empty string, not def.
    return value->Text().value_or(std::string());
}

uint32_t ccRegistry_Key::ReadDWORD(const std::string& name, uint32_t def) {
    auto value = QueryValue(name);
    // An existing value is converted by Number whatever its type; def is used only when the value
    // is missing.
    return value ? value->Number() : def;
}

bool ccRegistry_Key::WriteValue(const ccRegistry_Value& value) {
    if (!path_) return false;
    return store_->SetValue(*path_, value.name, value.type, value.StoredBytes());
}

bool ccRegistry_Key::CreateSubKey(const std::string& name) {
    if (!path_) return false;
    const std::string target = childPath(name);
    if (!store_->CreateKey(target)) return false;
    // The key moves to the new subkey under its stored spelling. A path already in the store keeps
    // its first spelling.
    path_ = store_->CanonicalPath(target).value_or(target);
    return true;
}

bool ccRegistry_Key::OpenSubKey(const std::string& name) {
    if (!path_) return false;
    // On failure path_ is unchanged, so the key stays open where it was.
    auto canonical = store_->CanonicalPath(childPath(name));
    if (!canonical) return false;
    path_ = *canonical;
    return true;
}

bool ccRegistry_Key::ReopenFrom(const ccRegistry_Key& other) {
    // The key is closed first, so a failed reopen leaves it not open rather than still at its old
    // path.
    path_.reset();
    if (!other.path_ || !store_->KeyExists(*other.path_)) return false;
    store_ = other.store_;
    path_ = other.path_;
    return true;
}

void ccRegistry_Key::Close() { path_.reset(); }

// Every write is durable when it returns; there is nothing left to flush.
bool ccRegistry_Key::Flush() { return path_.has_value(); }

bool ccRegistry_Key::DeleteSubKey(const std::string& name) {
    // The name is relative to this key. A missing key or a top-level key gives false, because
    // DeleteKey refuses both.
    return path_ && store_->DeleteKey(childPath(name));
}

bool ccRegistry_Key::DeleteValue(const std::string& name) { return path_ && store_->DeleteValue(*path_, name); }

std::vector<std::string> ccRegistry_Key::EnumSubKeys() {
    return path_ ? store_->SubKeys(*path_) : std::vector<std::string>();
}

std::vector<std::unique_ptr<ccRegistry_Value>> ccRegistry_Key::EnumValues() {
    std::vector<std::unique_ptr<ccRegistry_Value>> values;
    if (!path_) return values;
    for (auto& stored : store_->Values(*path_))
        values.push_back(std::make_unique<ccRegistry_Value>(
            ccRegistry_Value::FromStored(stored.name, stored.type, std::move(stored.data))));
    return values;
}

std::string ProductKeyPath(const std::string& product) { return "SOFTWARE\\" + product; }

namespace {

// Opens root\SOFTWARE\product\section for reading; false when any part is missing.
bool openSection(ccRegistry_Key& key, const std::string& product, const std::string& section) {
    return key.OpenSubKey(ProductKeyPath(product)) && key.OpenSubKey(section);
}

bool createSection(ccRegistry_Key& key, const std::string& product, const std::string& section) {
    return key.CreateSubKey(ProductKeyPath(product)) && key.CreateSubKey(section);
}

}  // namespace

std::string ReadSettingString(const std::string& product, const std::string& section, const std::string& name,
                              const std::string& def) {
    ccRegistry_Key key(ccRegistry_Key::Root::LocalMachine);
    // If the section or any parent is missing, def is returned and nothing is created.
    return openSection(key, product, section) ? key.ReadString(name, def) : def;
}

bool ReadSettingSwitch(const std::string& product, const std::string& section, const std::string& name, bool def) {
    ccRegistry_Key key(ccRegistry_Key::Root::LocalMachine);
    // def goes through ReadDWORD as 0 or 1, and any non-zero stored number reads as true.
    return openSection(key, product, section) ? key.ReadDWORD(name, def) != 0 : def;
}

uint32_t ReadSettingNumber(const std::string& product, const std::string& section, const std::string& name,
                           uint32_t def) {
    ccRegistry_Key key(ccRegistry_Key::Root::LocalMachine);
    return openSection(key, product, section) ? key.ReadDWORD(name, def) : def;
}

bool WriteSettingString(const std::string& product, const std::string& section, const std::string& name,
                        const std::string& text) {
    ccRegistry_Key key(ccRegistry_Key::Root::LocalMachine);
    // Missing product and section keys are created before the value is written.
    return createSection(key, product, section) && key.WriteValue(ccRegistry_Value(name, text.c_str()));
}

bool WriteSettingNumber(const std::string& product, const std::string& section, const std::string& name,
                        uint32_t number) {
    ccRegistry_Key key(ccRegistry_Key::Root::LocalMachine);
    return createSection(key, product, section) && key.WriteValue(ccRegistry_Value(name, number));
}

bool WriteSettingSwitch(const std::string& product, const std::string& section, const std::string& name,
                        uint8_t flag) {
    // Any non-zero flag is stored as 1.
    return WriteSettingNumber(product, section, name, flag != 0 ? 1u : 0u);
}

}  // namespace korvex
