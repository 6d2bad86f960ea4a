#pragma once
// korvexctl's OAuth 2.0 pieces: the options of "account add --oauth" and
// "account oauth-login N", which signs the account in once (device flow or
// authorisation code with PKCE) and stores the refresh token.
#include <iosfwd>
#include <string>
#include <vector>

#include "config/model/ListRecords.h"

namespace korvex {

class Korvex_Configuration;
class RegistryStore;

struct OAuthAddOptions {
    std::string provider;     // a preset name or "custom"
    std::string tokenUrl;
    std::string deviceUrl;
    std::string scope;
    std::string clientId;
    bool readClientSecret = false;  // --client-secret: the secret comes from standard input
};

// Takes option (and its value through next) when it is one of --oauth,
// --token-url, --device-url, --scope, --client-id, --client-secret. False for
// any other option. next() throws when the value is missing.
template <class Next>
bool TakeOAuthOption(const std::string& option, Next&& next, OAuthAddOptions& into) {
    if (option == "--oauth") into.provider = next();
    else if (option == "--token-url") into.tokenUrl = next();
    else if (option == "--device-url") into.deviceUrl = next();
    else if (option == "--scope") into.scope = next();
    else if (option == "--client-id") into.clientId = next();
    else if (option == "--client-secret") into.readClientSecret = true;
    else return false;
    return true;
}

struct OAuthPreset;

// The endpoints the options name: a preset's (with its mailbox scope, or with
// smtp its sending scope), explicit ones over them.
struct OAuthChoice {
    std::string tokenUrl;
    std::string deviceUrl;
    std::string scope;
    std::string clientId;
    const OAuthPreset* preset = nullptr;  // none for "custom"
};
// "" or the usage error text.
std::string ChooseOAuthEndpoints(const OAuthAddOptions& options, bool smtp, OAuthChoice& out);

// Sets Auth_Method 1 and the OAuth fields from the options, the preset's
// URLs and scope first, explicit ones over them; without --server a preset
// also gives the server (IMAP over TLS). Returns "" or the usage error text.
std::string ApplyOAuthOptions(const OAuthAddOptions& options, POP3_IMAP_Properties& account, bool& serverFromPreset);

// "account oauth-login N [--auth-code] [--auth-url URL] [--redirect-uri URI]";
// args exclude "account". Device flow: prints the verification URL and code
// to out, polls until approved. --auth-code: prints the URL to open, reads the
// redirected address (or the code) from in. Stores the refresh token and sets
// Auth_Method 1. Returns 0, 1 when the login failed, 2 on a usage error.
int RunOAuthLogin(RegistryStore& store, const std::vector<std::string>& args, std::istream& in, std::ostream& out,
                  std::ostream& err);

// "send oauth-login [--auth-code [--auth-url URL] [--redirect-uri URI]]";
// args exclude "send". Signs the forwarding in like RunOAuthLogin an account
// and stores Send\Out_SMTP_OAuth_Refresh_Token and Out_SMTP_Auth_Method 1.
int RunSendOAuthLogin(RegistryStore& store, const std::vector<std::string>& args, std::istream& in, std::ostream& out,
                      std::ostream& err);

// Writes the named rows of section Send from model in one transaction and
// tells a running daemon to reload.
void StoreSendSettings(RegistryStore& store, const Korvex_Configuration& model, const std::vector<std::string>& names);

// The lines of "korvexctl account --help" for the options above.
extern const char* const kOAuthAccountUsage;

}  // namespace korvex
