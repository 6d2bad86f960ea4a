/*
 * Produces the values for an authorisation code login with PKCE and reads the code back from what
 * the user pastes. MakePkce and RandomState draw from OpenSSL's RAND_bytes and encode the bytes in
 * base64url. AuthorizationUrl form-encodes the client details, state and challenge into the query
 * of the provider's authorize URL. CodeFromRedirect later checks the pasted address against that
 * same state. The verifier from MakePkce must be kept for the code exchange, since only its
 * challenge travels in the URL.
 */
#include "net/oauth/Pkce.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <map>

#include "base/Base64.h"
#include "base/Strings.h"
#include "base/ccException.h"
#include "net/oauth/HttpsPost.h"

namespace korvex {
namespace {

std::string randomBytes(size_t count) {
    std::string bytes(count, '\0');
    // If the random source fails, this throws instead of returning predictable bytes.
    if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(count)) != 1)
        throw ccException("no random bytes for the PKCE verifier");
    return bytes;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string percentDecoded(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // '+' stands for a space in form-encoded queries, so "a+b" decodes to "a b".
        if (text[i] == '+') {
            out += ' ';
        } else if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 && hexValue(text[i + 2]) >= 0) {
            out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// The parameters of the query (and of a fragment, where some servers put them).
std::map<std::string, std::string> parameters(const std::string& address) {
    std::map<std::string, std::string> found;
    const size_t start = address.find_first_of("?#");
    if (start == std::string::npos) return found;
    for (const std::string& pair : Split(address.substr(start + 1), '&')) {
        std::string item = pair;
        // A '#' at the start of a piece is dropped before the name is read.
        if (!item.empty() && item[0] == '#') item.erase(0, 1);
        const size_t equals = item.find('=');
        // Pieces without '=' are skipped, and a name that appears twice keeps its last value.
        if (equals == std::string::npos) continue;
        found[percentDecoded(item.substr(0, equals))] = percentDecoded(item.substr(equals + 1));
    }
    return found;
}

}  // namespace

std::string PkceChallenge(const std::string& verifier) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // SHA-256 fills 32 bytes of digest and reports that count in length.
    if (EVP_Digest(verifier.data(), verifier.size(), digest, &length, EVP_sha256(), nullptr) != 1)
        throw ccException("SHA-256 of the PKCE verifier failed");
    return Base64UrlEncode(std::string_view(reinterpret_cast<const char*>(digest), length));
}

PkcePair MakePkce() {
    PkcePair pair;
    pair.verifier = Base64UrlEncode(randomBytes(32));
    pair.challenge = PkceChallenge(pair.verifier);
    return pair;
}

std::string RandomState() { return Base64UrlEncode(randomBytes(16)); }

std::string AuthorizationUrl(const std::string& authUrl, const std::string& clientId, const std::string& redirectUri,
                             const std::string& scope, const std::string& state, const std::string& challenge) {
    const std::string query = FormEncode({{"response_type", "code"},
                                          {"client_id", clientId},
                                          {"redirect_uri", redirectUri},
                                          {"scope", scope},
                                          {"state", state},
                                          {"code_challenge", challenge},
                                          {"code_challenge_method", "S256"}});
    return authUrl + (authUrl.find('?') == std::string::npos ? "?" : "&") + query;
}

std::string CodeFromRedirect(const std::string& pasted, const std::string& state) {
    const std::string text = Trimmed(pasted);
    // Text with none of '?', '#' or '=' is taken as the code itself.
    if (text.find_first_of("?#") == std::string::npos && text.find('=') == std::string::npos) {
        if (text.empty()) throw ccException("no code given");
        return text;  // the bare code
    }
    // A pasted query without the address in front, such as "code=abc&state=xyz", gets a leading
    // '?' so that parameters can find it.
    const auto found = parameters(text.find_first_of("?#") == std::string::npos ? "?" + text : text);
    // A refusal by the provider is reported before any code is looked for.
    if (found.count("error"))
        throw ccException("authorization refused: " + found.at("error") +
                          (found.count("error_description") ? " (" + found.at("error_description") + ")" : ""));
    if (!found.count("code") || found.at("code").empty()) throw ccException("the address holds no code");
    // A different state is the answer to another request, maybe a forged one.
    if (found.count("state") && found.at("state") != state) throw ccException("the address belongs to another login (state differs)");
    // An address without a state parameter is accepted; only a state that differs is refused.
    return found.at("code");
}

}  // namespace korvex
