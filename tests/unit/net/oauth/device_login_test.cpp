// The device flow polls as RFC 8628 asks: at the interval, five seconds
// slower after each slow_down, until approval, refusal or expiry.
#include <gtest/gtest.h>

#include <vector>

#include "base/ccException.h"
#include "net/oauth/DeviceLogin.h"
#include "support/ScriptedFormPoster.h"

namespace korvex {
namespace {

// Drives PollDeviceAuthorization with scripted token answers and a fake clock: sleep only records
// each pause and adds it to elapsed, which the polling reads back as time passed.
class DeviceFlow : public ::testing::Test {
protected:
    DeviceFlow() : client({"https://idp.example/token", "https://idp.example/device", "cid", "", "mail", {}}, poster.Poster()) {
        polling.sleep = [this](std::chrono::seconds pause) {
            waits.push_back(pause.count());
            elapsed += pause.count();
        };
        polling.elapsed = [this] { return elapsed; };
        // The code lives 30 seconds and the interval is 2, which the tests below count with.
        device = {"dev-1", "ABCD", "https://idp.example/verify", "", 30, 2};
    }

    test::ScriptedFormPoster poster;
    OAuthClient client;
    DevicePolling polling;
    DeviceAuthorization device;
    std::vector<long long> waits;
    long long elapsed = 0;
};

// A pause comes before every poll: 2, pending; 2, slow_down, after which the interval grows by
// five to 7; 7, pending; 7, approval. That is four waits for four answers.
TEST_F(DeviceFlow, WaitsTheIntervalAndSlowsDownWhenTold) {
    poster.Answer(400, R"({"error":"authorization_pending"})");
    poster.Answer(400, R"({"error":"slow_down"})");
    poster.Answer(400, R"({"error":"authorization_pending"})");
    poster.Answer(200, R"({"access_token":"a","refresh_token":"r","expires_in":3600})");
    const OAuthTokenReply reply = PollDeviceAuthorization(client, device, polling);
    EXPECT_EQ(reply.refreshToken, "r");
    EXPECT_EQ(waits, (std::vector<long long>{2, 2, 7, 7}));
    ASSERT_EQ(poster.Requests().size(), 4u);
    EXPECT_EQ(poster.Requests()[0].Field("grant_type"), "urn:ietf:params:oauth:grant-type:device_code");
    EXPECT_EQ(poster.Requests()[0].Field("device_code"), "dev-1");
    EXPECT_EQ(poster.Requests()[0].Field("client_id"), "cid");
}

// access_denied ends the polling after one request.
TEST_F(DeviceFlow, StopsWhenDeniedOrExpired) {
    poster.Answer(400, R"({"error":"access_denied"})");
    EXPECT_THROW(PollDeviceAuthorization(client, device, polling), ccException);
    EXPECT_EQ(poster.Requests().size(), 1u);

    // Pending for ever: the code's 30 seconds end the polling, not the server.
    for (int i = 0; i < 100; ++i) poster.Answer(400, R"({"error":"authorization_pending"})");
    elapsed = 0;
    EXPECT_THROW(PollDeviceAuthorization(client, device, polling), ccException);
    EXPECT_LE(elapsed, 30);
    EXPECT_EQ(poster.Requests().size(), 1u + 15u);
}

TEST_F(DeviceFlow, IntervalDefaultsToFiveSeconds) {
    // An interval of 0 is taken as the five-second default, so the single poll waits 5.
    device.interval = 0;
    poster.Answer(200, R"({"access_token":"a","refresh_token":"r"})");
    PollDeviceAuthorization(client, device, polling);
    EXPECT_EQ(waits, (std::vector<long long>{5}));
}

}  // namespace
}  // namespace korvex
