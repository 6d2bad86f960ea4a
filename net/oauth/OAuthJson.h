#pragma once
// The JSON answers of an OAuth 2.0 authorisation server: the token endpoint
// (RFC 6749 section 5) and the device authorisation endpoint (RFC 8628
// section 3.2). The texts come from the network: anything malformed is refused
// with a ccException, never trusted.
#include <string>
#include <string_view>

namespace korvex {

// The most a token or device answer may hold; real ones are a few KiB.
inline constexpr size_t kMaxOAuthAnswer = 64 * 1024;

struct OAuthTokenReply {
    std::string accessToken;
    std::string refreshToken;   // empty: the server kept the old one
    std::string tokenType;
    long long expiresIn = 0;    // seconds; 0 when the server did not say
    std::string error;          // "invalid_grant", "authorization_pending", ...; empty on success
    std::string errorDescription;
};

struct DeviceAuthorization {
    std::string deviceCode;
    std::string userCode;
    std::string verificationUri;
    std::string verificationUriComplete;  // optional
    long long expiresIn = 0;
    long long interval = 0;               // 0: the server did not say (use 5 s)
};

// Parses a token endpoint answer: an object with "access_token" (success) or
// "error". Numbers given as strings are accepted ("expires_in": "3599").
// Throws ccException for text that is not such an object, is longer than
// kMaxOAuthAnswer, nests deeper than a few levels or has neither member.
OAuthTokenReply ParseTokenReply(std::string_view json);

// Parses a device authorisation answer; "verification_url" is taken for
// "verification_uri" (one large provider uses that name). Throws ccException
// like ParseTokenReply, also when device_code, user_code or the URI is missing.
DeviceAuthorization ParseDeviceAuthorization(std::string_view json);

}  // namespace korvex
