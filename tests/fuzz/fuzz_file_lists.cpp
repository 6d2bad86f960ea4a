// The lists an admin edits in the program folder: replacements.csv and
// rules.txt, split into lines as they are read.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/ccException.h"
#include "config/lists/FileLists.h"
#include "config/lists/ListFile.h"
#include "message/header/AddressScanner.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace korvex;
    const auto lines = SplitListLines(std::string(reinterpret_cast<const char*>(data), size));
    for (const auto& line : lines)
        if (line.find('\n') != std::string::npos) __builtin_trap();  // a line never holds its end
    for (const auto& pair : ParseReplacements(lines))
        if (pair.from.size() < 2 || pair.to.size() < 2) __builtin_trap();
    try {
        ParseVentaroForwards(lines, [](std::string_view text) { return ScanAddresses(text); });
    } catch (const ccException&) {
    }
    return 0;
}
