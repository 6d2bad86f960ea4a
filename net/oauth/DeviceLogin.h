#pragma once
// The polling half of the device authorisation grant (RFC 8628 section 3.4
// and 3.5): wait the interval, ask the token endpoint, slow down when told,
// stop when the user approved, denied, or the code expired.
#include <chrono>
#include <functional>

#include "net/oauth/OAuthClient.h"

namespace korvex {

struct DevicePolling {
    // Waits the given time; tests pass one that only records it.
    std::function<void(std::chrono::seconds)> sleep;
    // Seconds since polling began; tests advance it with sleep.
    std::function<long long()> elapsed;
};

// RFC 8628: an interval the server does not name is 5 s; slow_down adds 5 s.
inline constexpr long long kDefaultDeviceInterval = 5;
inline constexpr long long kSlowDownStep = 5;

// Polls until the token endpoint answers with an access token and returns
// that reply. Blocks for up to device.expiresIn seconds (15 minutes when the
// server did not say). Throws ccException with the server's error
// (access_denied, expired_token, ...) or when the code expired unanswered.
OAuthTokenReply PollDeviceAuthorization(const OAuthClient& client, const DeviceAuthorization& device,
                                        const DevicePolling& polling);

}  // namespace korvex
