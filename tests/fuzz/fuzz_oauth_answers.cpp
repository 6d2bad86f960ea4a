// The JSON answers of an OAuth server (token endpoint and device
// authorisation) and the address an admin pastes back after signing in: all
// come from outside. The first byte picks the parser, the rest is the text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/ccException.h"
#include "net/oauth/OAuthJson.h"
#include "net/oauth/Pkce.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace korvex;
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    try {
        switch (data[0] % 3) {
            case 0: {
                const OAuthTokenReply reply = ParseTokenReply(text);
                if (reply.accessToken.empty() && reply.error.empty()) __builtin_trap();  // refused, not returned
                if (reply.expiresIn < 0) __builtin_trap();
                break;
            }
            case 1: {
                const DeviceAuthorization device = ParseDeviceAuthorization(text);
                if (device.deviceCode.empty() || device.userCode.empty() || device.verificationUri.empty()) __builtin_trap();
                if (device.interval < 0 || device.expiresIn < 0) __builtin_trap();
                break;
            }
            default:
                if (CodeFromRedirect(std::string(text), "state-1").empty()) __builtin_trap();
        }
    } catch (const ccException&) {
        // refused input
    }
    return 0;
}
