#pragma once
// The public OAuth 2.0 endpoints of the two large mail providers, so that
// adding such a mailbox needs only its client id. Any other provider is given
// by explicit URLs.
#include <string>
#include <vector>

namespace korvex {

struct OAuthPreset {
    const char* name;
    const char* tokenUrl;
    const char* deviceUrl;     // "" when the provider grants mail scopes only by code
    const char* authorizeUrl;  // for korvexctl account oauth-login --auth-code
    const char* scope;
    const char* redirectUri;   // where the browser is sent; the admin copies the address from there
    const char* server;        // the POP3/IMAP host, when --server is not given
    // The forwarding (korvexctl send oauth): the SMTP submission server, its
    // port (STARTTLS) and the scope that allows sending.
    const char* smtpServer;
    unsigned smtpPort;
    const char* smtpScope;
};

const std::vector<OAuthPreset>& OAuthPresets();
// The preset called name (any case), nullptr if none.
const OAuthPreset* FindOAuthPreset(const std::string& name);
// The preset whose token URL is tokenUrl, nullptr if none.
const OAuthPreset* OAuthPresetByTokenUrl(const std::string& tokenUrl);

}  // namespace korvex
