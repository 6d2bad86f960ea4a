#pragma once
// Log-in with an OAuth 2.0 access token instead of the password, only over
// TLS (a clear connection is refused before anything is sent): the server's
// capabilities pick the SASL mechanism (OAUTHBEARER before XOAUTH2), the
// token goes as its initial response. The protocol log shows "********" for
// it (SecretMask). Used by Pop3Session and ImapSession when the account signs
// in by OAuth.
#include "net/fetch/DownloadSession.h"

namespace korvex {

// POP3 (RFC 5034): CAPA, then AUTH with the initial response on the command
// line, or after the server's "+ " when the line would pass 255 octets.
// Throws ccException: text 38 (password refused) with the server's answer
// when the token is refused, a text naming CAPA when no mechanism fits.
void Pop3OAuthLogin(ccAbstractSocket& socket, DownloadTrace& trace, const DownloadSessionSettings& settings);

// IMAP (RFC 3501, 4959): CAPABILITY, then AUTHENTICATE with the initial
// response (on the command line when SASL-IR is offered). tag is the
// session's tag counter, advanced per command. Throws like Pop3OAuthLogin.
void ImapOAuthLogin(ccAbstractSocket& socket, DownloadTrace& trace, const DownloadSessionSettings& settings, int& tag);

}  // namespace korvex
