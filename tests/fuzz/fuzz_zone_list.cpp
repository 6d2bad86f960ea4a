// The blacklist zone list document from the update server.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "filter/spam/ZoneListUpdate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace korvex;
    const auto zones = korvex::ZonesOfDocument(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!zones) return 0;
    for (const auto& zone : *zones) {
        if (zone.empty()) __builtin_trap();  // empty ones are left out
        for (const char c : zone)
            if (c >= 'A' && c <= 'Z') __builtin_trap();
    }
    return 0;
}
