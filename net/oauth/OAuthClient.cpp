/*
 * Builds the OAuth form requests for refreshing a token, polling a device code, exchanging a code
 * and starting a device login, and sends them through the injected FormPoster. Each public method
 * only chooses its grant fields. tokenRequest or StartDevice then adds the client credentials,
 * posts to the configured URL with the stored HTTPS options and parses the JSON answer. Parse
 * errors are rethrown so that their text names the URL and the HTTP status.
 */
#include "net/oauth/OAuthClient.h"

#include "base/ccException.h"
#include "log/Catalogue.h"

namespace korvex {
namespace {

constexpr const char* kDeviceGrant = "urn:ietf:params:oauth:grant-type:device_code";

}  // namespace

OAuthClient::OAuthClient(OAuthEndpoints endpoints, FormPoster poster)
    : endpoints_(std::move(endpoints)), poster_(std::move(poster)) {}

// The client credentials go into the form: both large providers take them
// there, and a public client has no secret to send at all.
void OAuthClient::addClient(FormFields& fields) const {
    fields.emplace_back("client_id", endpoints_.clientId);
    if (!endpoints_.clientSecret.empty()) fields.emplace_back("client_secret", endpoints_.clientSecret);
}

// fields arrives by value, so the client credentials can be appended without touching the caller's
// list.
OAuthTokenReply OAuthClient::tokenRequest(FormFields fields) const {
    // This is checked before posting, so a missing URL fails without any network traffic.
    if (endpoints_.tokenUrl.empty()) throw ccException("OAuth_Token_URL is empty");
    addClient(fields);
    const HttpsReply answer = poster_(endpoints_.tokenUrl, fields, endpoints_.https);
    try {
        OAuthTokenReply reply = ParseTokenReply(answer.body);
        // A 200 without a token is an error answer that lost its status.
        if (answer.status != 200 && reply.error.empty()) reply.error = FormatText("http_%d", answer.status);
        return reply;
    } catch (const ccException& error) {
        // The message then reads like "POST <tokenUrl>: HTTP 400, token endpoint: answer is not a
        // JSON object".
        throw ccException(FormatText("POST %s: HTTP %d, ", endpoints_.tokenUrl, answer.status) + error.Text());
    }
}

OAuthTokenReply OAuthClient::Refresh(const std::string& refreshToken) const {
    return tokenRequest({{"grant_type", "refresh_token"}, {"refresh_token", refreshToken}});
}

OAuthTokenReply OAuthClient::PollDevice(const std::string& deviceCode) const {
    return tokenRequest({{"grant_type", kDeviceGrant}, {"device_code", deviceCode}});
}

OAuthTokenReply OAuthClient::ExchangeCode(const std::string& code, const std::string& verifier,
                                          const std::string& redirectUri) const {
    return tokenRequest({{"grant_type", "authorization_code"},
                         {"code", code},
                         {"code_verifier", verifier},
                         {"redirect_uri", redirectUri}});
}

DeviceAuthorization OAuthClient::StartDevice() const {
    if (endpoints_.deviceUrl.empty()) throw ccException("OAuth_Device_URL is empty: use --auth-code");
    FormFields fields;
    addClient(fields);
    // The scope is sent only when it is configured; the token requests never send it.
    if (!endpoints_.scope.empty()) fields.emplace_back("scope", endpoints_.scope);
    const HttpsReply answer = poster_(endpoints_.deviceUrl, fields, endpoints_.https);
    try {
        // The HTTP status is not checked here: an answer with the three required members is
        // accepted, and any other is refused by the parser.
        return ParseDeviceAuthorization(answer.body);
    } catch (const ccException& error) {
        throw ccException(FormatText("POST %s: HTTP %d, ", endpoints_.deviceUrl, answer.status) + error.Text());
    }
}

}  // namespace korvex
