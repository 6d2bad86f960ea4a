// The initial responses byte for byte (RFC 7628 and the providers' XOAUTH2),
// and the choice among the offered mechanisms.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <algorithm>
#include <string>
#include <vector>

#include "net/oauth/SaslOAuth.h"

namespace korvex {
namespace {

// EVP_DecodeBlock counts the bytes that the "=" padding stands for: drop them.
std::string decoded(const std::string& base64) {
    // Base64 decodes to at most three bytes per four characters, so a buffer as long as the input
    // is large enough.
    std::string out(base64.size(), '\0');
    const int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                       reinterpret_cast<const unsigned char*>(base64.data()), static_cast<int>(base64.size()));
    // EVP_DecodeBlock returns -1 on bad input, clamped here to an empty result.
    out.resize(static_cast<size_t>(std::max(length, 0)));
    // Each trailing "=" removes one byte. A final group ending "==" yields three bytes of which
    // two are padding, leaving one.
    for (size_t i = base64.size(); i > 0 && base64[i - 1] == '='; --i) out.pop_back();
    return out;
}

TEST(SaslOAuth, InitialResponsesCarryUserAndBearerToken) {
    // The literal is split after each \x01 so the next letter is not read as part of the hex
    // escape. "\x01auth" would make \x01a a single escape.
    EXPECT_EQ(decoded(SaslOAuthInitialResponse(SaslOAuthMechanism::XOAuth2, "box@corp.example", "T0k")),
              "user=box@corp.example\x01" "auth=Bearer T0k\x01\x01");
    EXPECT_EQ(decoded(SaslOAuthInitialResponse(SaslOAuthMechanism::OAuthBearer, "box@corp.example", "T0k")),
              "n,a=box@corp.example,\x01" "auth=Bearer T0k\x01\x01");
    // The comma and equals sign in the user name are escaped as =2C and =3D. Host and port sit
    // between the header and auth.
    EXPECT_EQ(decoded(SaslOAuthInitialResponse(SaslOAuthMechanism::OAuthBearer, "a,b=c", "T", "imap.example", 993)),
              "n,a=a=2Cb=3Dc,\x01host=imap.example\x01port=993\x01" "auth=Bearer T\x01\x01");
}

TEST(SaslOAuth, ErrorChallengeIsAnsweredAsEachMechanismWants) {
    // OAUTHBEARER answers a server error challenge with a non-empty acknowledgement and XOAUTH2
    // with an empty one.
    EXPECT_EQ(SaslOAuthErrorAcknowledgement(SaslOAuthMechanism::OAuthBearer), "AQ==");
    EXPECT_EQ(SaslOAuthErrorAcknowledgement(SaslOAuthMechanism::XOAuth2), "");
}

struct ChoiceCase {
    const char* name;
    std::vector<std::string> offered;
    SaslOAuthMechanism want;
};

class MechanismChoice : public ::testing::TestWithParam<ChoiceCase> {};

// OAUTHBEARER is preferred when both are offered. An IMAP "AUTH=" prefix and lower case are
// accepted, but a name that only starts with XOAUTH2 is not.
TEST_P(MechanismChoice, PrefersOAuthBearer) { EXPECT_EQ(ChooseOAuthMechanism(GetParam().offered), GetParam().want); }

INSTANTIATE_TEST_SUITE_P(
    All, MechanismChoice,
    ::testing::Values(ChoiceCase{"Both", {"PLAIN", "XOAUTH2", "OAUTHBEARER"}, SaslOAuthMechanism::OAuthBearer},
                      ChoiceCase{"OnlyXOAuth2", {"PLAIN", "LOGIN", "XOAUTH2"}, SaslOAuthMechanism::XOAuth2},
                      ChoiceCase{"ImapCapabilities", {"IMAP4rev1", "AUTH=PLAIN", "AUTH=xoauth2"}, SaslOAuthMechanism::XOAuth2},
                      ChoiceCase{"Neither", {"PLAIN", "LOGIN", "XOAUTH2X"}, SaslOAuthMechanism::None},
                      ChoiceCase{"Nothing", {}, SaslOAuthMechanism::None}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace korvex
