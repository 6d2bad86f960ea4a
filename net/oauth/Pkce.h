#pragma once
// The pieces of the authorisation code grant with PKCE (RFC 7636, method
// S256) for a program without a web server of its own: the URL the admin
// opens, and the code taken back from the address the browser was sent to.
#include <string>

namespace korvex {

struct PkcePair {
    std::string verifier;   // 43 characters of base64url from 32 random bytes
    std::string challenge;  // base64url(SHA-256(verifier))
};

// A new verifier from the system's random source, and its challenge.
// Throws ccException when no random bytes can be had.
PkcePair MakePkce();
// The S256 challenge of a verifier.
std::string PkceChallenge(const std::string& verifier);
// 16 random bytes as base64url, for the state parameter.
std::string RandomState();

// authUrl with response_type=code, client_id, redirect_uri, scope, state,
// code_challenge and code_challenge_method=S256 appended.
std::string AuthorizationUrl(const std::string& authUrl, const std::string& clientId, const std::string& redirectUri,
                             const std::string& scope, const std::string& state, const std::string& challenge);

// The code from what the admin pasted: the whole redirected address (its
// "code" parameter, percent-decoded) or the bare code. Throws ccException when
// the address carries an "error", lacks the code, or names another state.
std::string CodeFromRedirect(const std::string& pasted, const std::string& state);

}  // namespace korvex
