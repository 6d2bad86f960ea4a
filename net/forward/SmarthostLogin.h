#pragma once
// The forwarding's OAuth login at the provider's SMTP server: its endpoints
// and refresh token in section Send, the renewed refresh token and the mark
// of a refused grant written back there. The token cache treats it like a
// mailbox account's login.
#include "net/fetch/OAuthTokens.h"

namespace korvex {

// What the admin runs to sign the forwarding in (again).
inline constexpr const char* kSmarthostLoginCommand = "korvexctl send oauth-login";

// The login of config's Send\Out_SMTP_OAuth_* settings.
OAuthLoginHolder SmarthostLogin(const Korvex_Configuration& config);

}  // namespace korvex
