/*
 * Chooses between OAUTHBEARER and XOAUTH2 from the mechanisms a server offers and builds the
 * base64 initial client response for the chosen one. It also supplies the reply the client sends
 * after an OAUTHBEARER error challenge.
 */
#include "net/oauth/SaslOAuth.h"

#include "base/Base64.h"
#include "base/Strings.h"

namespace korvex {
namespace {

// RFC 5801 saslname: "," and "=" would end the authzid early.
std::string saslName(std::string user) {
    // '=' is escaped first, because escaping ',' first would turn its "=2C" into "=3D2C".
    ReplaceAll(user, "=", "=3D");
    ReplaceAll(user, ",", "=2C");
    return user;
}

}  // namespace

SaslOAuthMechanism ChooseOAuthMechanism(const std::vector<std::string>& offered) {
    constexpr SaslOAuthMechanism kPreference[] = {SaslOAuthMechanism::OAuthBearer, SaslOAuthMechanism::XOAuth2};
    // Preference is the outer loop, so OAUTHBEARER wins wherever it stands in the list. The bare
    // name and the "AUTH=" capability form both match, in any case.
    for (SaslOAuthMechanism mechanism : kPreference)
        for (const std::string& word : offered)
            if (UpperCase(word) == SaslMechanismName(mechanism) || UpperCase(word) == std::string("AUTH=") + SaslMechanismName(mechanism))
                return mechanism;
    return SaslOAuthMechanism::None;
}

const char* SaslMechanismName(SaslOAuthMechanism mechanism) {
    switch (mechanism) {
        case SaslOAuthMechanism::OAuthBearer: return "OAUTHBEARER";
        case SaslOAuthMechanism::XOAuth2: return "XOAUTH2";
        case SaslOAuthMechanism::None: break;
    }
    return "";
}

std::string SaslOAuthInitialResponse(SaslOAuthMechanism mechanism, const std::string& user, const std::string& token,
                                     const std::string& host, unsigned port) {
    // Each key=value pair ends with byte 0x01, and a second 0x01 ends the message.
    constexpr char kSep = '\x01';
    std::string message;
    if (mechanism == SaslOAuthMechanism::XOAuth2) {
        message = "user=" + user + kSep + "auth=Bearer " + token + kSep + kSep;
    } else {
        message = "n,a=" + saslName(user) + "," + kSep;
        // host and port are left out when host is empty or port is 0.
        if (!host.empty()) message += "host=" + host + kSep;
        if (port != 0) message += "port=" + std::to_string(port) + kSep;
        message += "auth=Bearer " + token + kSep + kSep;
    }
    return Base64Encode(message);
}

std::string SaslOAuthErrorAcknowledgement(SaslOAuthMechanism mechanism) {
    // An OAUTHBEARER error challenge is answered with a single 0x01 byte to end the exchange,
    // while XOAUTH2 gets an empty response.
    return mechanism == SaslOAuthMechanism::OAuthBearer ? Base64Encode("\x01") : std::string();
}

}  // namespace korvex
