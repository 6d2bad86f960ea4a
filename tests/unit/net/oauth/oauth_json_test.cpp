// The token and device answers come from the network: what is malformed is
// refused, what the large providers really send is understood.
#include <gtest/gtest.h>

#include <string>

#include "base/ccException.h"
#include "net/oauth/OAuthJson.h"

namespace korvex {
namespace {

// The defaults describe an empty reply, so a refused case needs to give only name, json and true.
struct TokenCase {
    const char* name;
    std::string json;
    bool refused;
    const char* access = "";
    const char* refresh = "";
    long long expiresIn = 0;
    const char* error = "";
};

class TokenAnswer : public ::testing::TestWithParam<TokenCase> {};

TEST_P(TokenAnswer, IsReadOrRefused) {
    const TokenCase& c = GetParam();
    // A refused case must throw. There is no reply to inspect.
    if (c.refused) {
        EXPECT_THROW(ParseTokenReply(c.json), ccException) << c.json;
        return;
    }
    const OAuthTokenReply reply = ParseTokenReply(c.json);
    EXPECT_EQ(reply.accessToken, c.access);
    EXPECT_EQ(reply.refreshToken, c.refresh);
    EXPECT_EQ(reply.expiresIn, c.expiresIn);
    EXPECT_EQ(reply.error, c.error);
}

// expires_in is accepted as a number or a numeric string. A negative, overflowing or non-numeric
// lifetime reads as 0 instead of refusing the answer. An error with no token is a valid reply
// carrying error. A non-string token, neither token nor error, a non-object, non-JSON, empty or
// truncated input, deep nesting and an oversize answer all throw.
INSTANTIATE_TEST_SUITE_P(
    All, TokenAnswer,
    ::testing::Values(
        TokenCase{"Refreshed", R"({"access_token":"a1","token_type":"Bearer","expires_in":3599})", false, "a1", "", 3599},
        TokenCase{"Rotated", R"({"access_token":"a1","refresh_token":"r2","expires_in":60})", false, "a1", "r2", 60},
        TokenCase{"LifetimeAsString", R"({"access_token":"a1","expires_in":"3599"})", false, "a1", "", 3599},
        TokenCase{"LifetimeNegative", R"({"access_token":"a1","expires_in":-5})", false, "a1", "", 0},
        TokenCase{"LifetimeHuge", R"({"access_token":"a1","expires_in":18446744073709551615})", false, "a1", "", 0},
        TokenCase{"LifetimeNotANumber", R"({"access_token":"a1","expires_in":"soon"})", false, "a1", "", 0},
        TokenCase{"InvalidGrant", R"({"error":"invalid_grant","error_description":"expired"})", false, "", "", 0,
                  "invalid_grant"},
        TokenCase{"TokenOfWrongType", R"({"access_token":7})", true},
        TokenCase{"NeitherTokenNorError", R"({"token_type":"Bearer"})", true},
        TokenCase{"NotAnObject", R"(["access_token","a"])", true},
        TokenCase{"NotJson", "<html>502 Bad Gateway</html>", true},
        TokenCase{"Empty", "", true},
        TokenCase{"CutShort", R"({"access_token":"a1")", true},
        TokenCase{"NestedTooDeep", R"({"access_token":"a","x":[[[[[[[[1]]]]]]]]})", true},
        TokenCase{"TooLong", R"({"access_token":")" + std::string(kMaxOAuthAnswer, 'a') + R"("})", true}),
    [](const auto& info) { return std::string(info.param.name); });

// The answer names the address verification_url, not verification_uri, and it must still land in
// verificationUri.
TEST(DeviceAnswer, TakesTheOlderNameOfTheVerificationAddress) {
    const DeviceAuthorization device = ParseDeviceAuthorization(
        R"({"device_code":"d","user_code":"ABCD-EFGH","verification_url":"https://example.test/device","expires_in":1800,"interval":5})");
    EXPECT_EQ(device.deviceCode, "d");
    EXPECT_EQ(device.userCode, "ABCD-EFGH");
    EXPECT_EQ(device.verificationUri, "https://example.test/device");
    EXPECT_EQ(device.expiresIn, 1800);
    EXPECT_EQ(device.interval, 5);
}

TEST(DeviceAnswer, WithoutItsCodesIsRefusedNamingTheServersError) {
    // The test catches the exception itself, so it can require the server's error name in the
    // message and not just any throw.
    try {
        ParseDeviceAuthorization(R"({"error":"unauthorized_client"})");
        FAIL() << "accepted";
    } catch (const ccException& error) {
        EXPECT_NE(error.Text().find("unauthorized_client"), std::string::npos) << error.Text();
    }
    // Both codes alone, with no address or lifetime, are still not enough.
    EXPECT_THROW(ParseDeviceAuthorization(R"({"device_code":"d","user_code":"u"})"), ccException);
}

}  // namespace
}  // namespace korvex
