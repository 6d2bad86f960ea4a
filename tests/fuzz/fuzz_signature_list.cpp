// The signature file list from the update server: every path it accepts must
// stay inside the files folder, and what it accepts must survive a round trip.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "filter/update/SignatureList.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace korvex;
    const auto list = ParseSignatureList(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!list) return 0;
    for (const auto& entry : list->entries) {
        // no component may lead out of the folder ("main..db" is a plain name)
        if (!SafeSignaturePath(entry.path) || entry.path.front() == '/' || entry.path.front() == '.' ||
            entry.path.find("/.") != std::string::npos)
            __builtin_trap();
        if (!entry.IsFolder() && entry.sha256.size() != 64) __builtin_trap();
    }
    const auto again = ParseSignatureList(SignatureListDocument(*list));
    if (!again || again->entries != list->entries || again->date != list->date) __builtin_trap();
    return 0;
}
