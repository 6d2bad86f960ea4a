#pragma once
// One product key of the settings store ("SOFTWARE\Korvex", "SOFTWARE\Korvex PRO")
// and its sections. Reads never create keys: a missing section yields a key
// that is not open, whose readers return their defaults. Writes create what
// they need.
#include <cstdint>
#include <string>

#include "config/store/ccRegistry_Key.h"

namespace korvex {

class RegistryStore;

class ProductKey {
public:
    // product: the key name below SOFTWARE ("Korvex").
    ProductKey(RegistryStore& store, std::string product);

    // The section ("SMTP", "POP3\1"), open when it exists, otherwise a key that
    // is not open (every read gives its default).
    ccRegistry_Key Section(const std::string& section) const;
    // The section, created with every missing parent.
    ccRegistry_Key CreateSection(const std::string& section) const;

    std::string ReadText(const std::string& section, const std::string& name, const std::string& def) const;
    uint32_t ReadNumber(const std::string& section, const std::string& name, uint32_t def) const;
    // Results of writes are advisory, as everywhere in the store.
    void WriteText(const std::string& section, const std::string& name, const std::string& text) const;
    void WriteNumber(const std::string& section, const std::string& name, uint32_t number) const;
    // Removes a section with everything below it (false when it did not exist).
    bool DeleteSection(const std::string& section) const;

    RegistryStore& Store() const { return *store_; }
    const std::string& Product() const { return product_; }

private:
    RegistryStore* store_;
    std::string product_;
};

// Writes a number or text value into an open key.
void WriteNumberValue(ccRegistry_Key& key, const std::string& name, uint32_t number);
void WriteTextValue(ccRegistry_Key& key, const std::string& name, const std::string& text);

}  // namespace korvex
