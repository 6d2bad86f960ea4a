// The registry text import: a file an administrator was handed.
#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzFolder.h"
#include "base/ccException.h"
#include "config/store/RegistryText.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace korvex;
    auto& store = fuzz::FuzzFolder::Get().Store();
    try {
        ImportRegistryText(store, std::string(reinterpret_cast<const char*>(data), size));
        // Runs the exporter on whatever the importer accepted; a ccException from either call
        // counts as refused input.
        ExportRegistryText(store, "HKEY_LOCAL_MACHINE");
    } catch (const ccException&) {
    }
    // Reached after success or a throw, so the next input meets a shared store without this one's
    // keys.
    store.DeleteKey("HKEY_LOCAL_MACHINE");
    return 0;
}
