#pragma once
// The client half of the OAuth 2.0 endpoints a mailbox needs: refresh an
// access token (RFC 6749 section 6), start and poll a device authorisation
// (RFC 8628), exchange an authorisation code with its PKCE verifier (RFC 7636).
#include <functional>
#include <string>

#include "net/oauth/HttpsPost.h"
#include "net/oauth/OAuthJson.h"

namespace korvex {

struct OAuthEndpoints {
    std::string tokenUrl;
    std::string deviceUrl;
    std::string clientId;
    std::string clientSecret;  // empty for a public client
    std::string scope;
    HttpsPostOptions https;
};

// How a form reaches a URL; tests pass a scripted one.
using FormPoster = std::function<HttpsReply(const std::string& url, const FormFields& fields, const HttpsPostOptions&)>;

class OAuthClient {
public:
    explicit OAuthClient(OAuthEndpoints endpoints, FormPoster poster = HttpsPostForm);

    // Each call is one POST. The reply carries either an access token or the
    // server's error code ("invalid_grant", "authorization_pending", ...).
    // Throws ccException when no usable answer came: transport failure, or an
    // answer that is not a token JSON object (the text names the HTTP status).
    OAuthTokenReply Refresh(const std::string& refreshToken) const;
    OAuthTokenReply PollDevice(const std::string& deviceCode) const;
    OAuthTokenReply ExchangeCode(const std::string& code, const std::string& verifier, const std::string& redirectUri) const;
    // Starts a device authorisation at deviceUrl. Throws ccException when
    // refused or malformed.
    DeviceAuthorization StartDevice() const;

    const OAuthEndpoints& Endpoints() const { return endpoints_; }

private:
    OAuthTokenReply tokenRequest(FormFields fields) const;
    void addClient(FormFields& fields) const;

    OAuthEndpoints endpoints_;
    FormPoster poster_;
};

}  // namespace korvex
