/*
 * Maps product-level setting reads and writes onto ccRegistry_Key calls under
 * HKEY_LOCAL_MACHINE\SOFTWARE\<product>. Each call builds a fresh key at the root, opens or
 * creates the product key and then the section, and does one read or write on it. A failed open or
 * create yields a key that is not open, so its reads return the caller's defaults and its writes
 * do nothing.
 */
#include "config/store/ProductKey.h"

#include "config/store/RegistryStore.h"
#include "config/store/ccRegistry_Value.h"

namespace korvex {

ProductKey::ProductKey(RegistryStore& store, std::string product) : store_(&store), product_(std::move(product)) {}

ccRegistry_Key ProductKey::Section(const std::string& section) const {
    ccRegistry_Key key(*store_, ccRegistry_Key::Root::LocalMachine);
    // An empty section names the product key itself. OpenSubKey moves the key downward, so a
    // failure at the second step leaves it at the product key; that is why a new key that is not
    // open is returned instead.
    if (key.OpenSubKey(ProductKeyPath(product_)) && (section.empty() || key.OpenSubKey(section))) return key;
    return ccRegistry_Key(*store_);
}

ccRegistry_Key ProductKey::CreateSection(const std::string& section) const {
    ccRegistry_Key key(*store_, ccRegistry_Key::Root::LocalMachine);
    if (!key.CreateSubKey(ProductKeyPath(product_)) || (!section.empty() && !key.CreateSubKey(section)))
        return ccRegistry_Key(*store_);
    return key;
}

std::string ProductKey::ReadText(const std::string& section, const std::string& name, const std::string& def) const {
    return Section(section).ReadString(name, def);
}

uint32_t ProductKey::ReadNumber(const std::string& section, const std::string& name, uint32_t def) const {
    return Section(section).ReadDWORD(name, def);
}

void ProductKey::WriteText(const std::string& section, const std::string& name, const std::string& text) const {
    ccRegistry_Key key = CreateSection(section);
    WriteTextValue(key, name, text);
}

void ProductKey::WriteNumber(const std::string& section, const std::string& name, uint32_t number) const {
    ccRegistry_Key key = CreateSection(section);
    WriteNumberValue(key, name, number);
}

bool ProductKey::DeleteSection(const std::string& section) const {
    // The section is taken relative to SOFTWARE\<product>. A missing product key gives false
    // without touching the store.
    ccRegistry_Key key = Section("");
    return key.IsOpen() && key.DeleteSubKey(section);
}

void WriteNumberValue(ccRegistry_Key& key, const std::string& name, uint32_t number) {
    key.WriteValue(ccRegistry_Value(name, number));
}

void WriteTextValue(ccRegistry_Key& key, const std::string& name, const std::string& text) {
    key.WriteValue(ccRegistry_Value(name, text.c_str()));
}

}  // namespace korvex
