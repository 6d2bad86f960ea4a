// The configuration text exchanged with the configuration program; what
// parses must write out and parse back to the same text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzFolder.h"
#include "config/model/Korvex_Configuration.h"
#include "config/text/ConfigurationText.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace korvex;
    Korvex_Configuration model(fuzz::FuzzFolder::Get().Store());
    if (!ParseConfigurationText(std::string(reinterpret_cast<const char*>(data), size), model)) return 0;
    const std::string text = ConfigurationText(model);
    Korvex_Configuration again(fuzz::FuzzFolder::Get().Store());
    if (!ParseConfigurationText(text, again) || ConfigurationText(again) != text) __builtin_trap();
    return 0;
}
