// The address scanner, the Received "for" parser and the IPv4 finder: every
// header value a sender writes goes through them.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "message/header/AddressScanner.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace korvex;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    for (const auto& address : ScanAddresses(text))
        if (address.find('@') == std::string::npos) __builtin_trap();  // a kept token always has one
    ScanAddressesJoined(text);
    ParseReceivedFor(text);
    FindIPv4Addresses(text);
    return 0;
}
