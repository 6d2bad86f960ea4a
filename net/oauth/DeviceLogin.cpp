/*
 * Polls the token endpoint with a device code until the user approves it, the server refuses it,
 * or the code's lifetime runs out. Waiting and the clock come from DevicePolling, so the whole
 * schedule can be scripted.
 */
#include "net/oauth/DeviceLogin.h"

#include "base/ccException.h"

namespace korvex {

OAuthTokenReply PollDeviceAuthorization(const OAuthClient& client, const DeviceAuthorization& device,
                                        const DevicePolling& polling) {
    constexpr long long kDefaultLifetime = 15 * 60;
    const long long lifetime = device.expiresIn > 0 ? device.expiresIn : kDefaultLifetime;
    long long interval = device.interval > 0 ? device.interval : kDefaultDeviceInterval;
    // A poll is made only if its wait still ends within the lifetime: with 900 s and a 5 s
    // interval, the loop stops at 896 s elapsed instead of polling at 901 s.
    while (polling.elapsed() + interval <= lifetime) {
        polling.sleep(std::chrono::seconds(interval));
        OAuthTokenReply reply = client.PollDevice(device.deviceCode);
        if (reply.error.empty()) return reply;
        if (reply.error == "authorization_pending") continue;
        // The server wants fewer questions; the new interval holds from now on.
        if (reply.error == "slow_down") {
            interval += kSlowDownStep;
            continue;
        }
        throw ccException("device login refused: " + reply.error +
                          (reply.errorDescription.empty() ? "" : " (" + reply.errorDescription + ")"));
    }
    throw ccException("device login: the code expired before it was approved");
}

}  // namespace korvex
