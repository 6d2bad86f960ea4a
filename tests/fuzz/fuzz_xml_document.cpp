// The XML reader on a downloaded document, and the round trip through the
// writer: what it writes of a document it read, it reads back to the same.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "config/xml/ccXML_Element.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace korvex;
    ccXML_Element root;
    if (!root.LoadText(std::string_view(reinterpret_cast<const char*>(data), size))) return 0;
    const std::string written = root.DocumentText();
    ccXML_Element again;
    if (!again.LoadText(written)) __builtin_trap();  // our own output must read
    if (again.DocumentText() != written) __builtin_trap();
    return 0;
}
