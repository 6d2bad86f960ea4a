#pragma once
// Helpers for the settings model tests: a settings store in a fresh temporary
// folder, a model with every key off its default, and a comparison that names
// the keys that differ.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "config/model/Korvex_Configuration.h"
#include "config/store/ProductKey.h"
#include "config/store/RegistryStore.h"

namespace korvex::test {

class TempSettingsStore {
public:
    TempSettingsStore();
    ~TempSettingsStore();
    RegistryStore& store() { return *store_; }
    const std::filesystem::path& folder() const { return folder_; }
    ProductKey product(const std::string& name = kProductKey) { return ProductKey(*store_, name); }

private:
    std::filesystem::path folder_;
    std::unique_ptr<RegistryStore> store_;
};

// Every scalar key set to a value other than its default, every list filled.
void FillEveryKey(Korvex_Configuration& model);

// "section\name: got X, want Y" for every key or list that differs.
std::vector<std::string> Differences(const Korvex_Configuration& got, const Korvex_Configuration& want);

}  // namespace korvex::test
