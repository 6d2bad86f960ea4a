#pragma once
// The SASL mechanisms that carry an OAuth 2.0 bearer token: OAUTHBEARER
// (RFC 7628) and the older XOAUTH2 of the large providers. Shared by the
// POP3 and IMAP download and the SMTP AUTH of the forwarding: each protocol
// sends the initial response after its own AUTH/AUTHENTICATE command.
#include <string>
#include <vector>

namespace korvex {

enum class SaslOAuthMechanism { None, OAuthBearer, XOAuth2 };

// The mechanism to use among those the server offers (the words of a CAPA
// "SASL" line, of "AUTH=" capabilities, or of an EHLO "AUTH" line, any case):
// OAUTHBEARER, the standard one, before XOAUTH2; None when neither is offered.
SaslOAuthMechanism ChooseOAuthMechanism(const std::vector<std::string>& offered);

// "OAUTHBEARER" or "XOAUTH2".
const char* SaslMechanismName(SaslOAuthMechanism mechanism);

// The initial client response, base64-encoded on one line.
// OAUTHBEARER: "n,a=USER,^Ahost=HOST^Aport=PORT^Aauth=Bearer TOKEN^A^A" (host
// and port only when given; "," and "=" in USER escaped as "=2C" and "=3D").
// XOAUTH2: "user=USER^Aauth=Bearer TOKEN^A^A".
std::string SaslOAuthInitialResponse(SaslOAuthMechanism mechanism, const std::string& user, const std::string& token,
                                     const std::string& host = "", unsigned port = 0);

// What the client sends when the server answers with an error challenge
// instead of success, so that the server can send its final refusal:
// OAUTHBEARER a single ^A (RFC 7628 section 3.2.3), XOAUTH2 an empty line.
std::string SaslOAuthErrorAcknowledgement(SaslOAuthMechanism mechanism);

}  // namespace korvex
