// The authorisation code login: the S256 challenge, the URL the admin opens,
// and the code taken back from what the admin pastes.
#include <gtest/gtest.h>

#include "base/ccException.h"
#include "net/oauth/Pkce.h"

namespace korvex {
namespace {

// MakePkce must give a fresh verifier each call: 43 characters, the minimum RFC 7636 allows, and
// its challenge must match PkceChallenge.
TEST(Pkce, ChallengeIsTheS256OfTheVerifier) {
    // Worked out apart: base64url(sha256(verifier)) by Python's hashlib, "=" dropped.
    EXPECT_EQ(PkceChallenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFMXjXk"), "hlOCOrTp06dATFWER_8wb0btDOGf0LAhynNQTftnYZ8");
    const PkcePair one = MakePkce();
    const PkcePair two = MakePkce();
    EXPECT_EQ(one.verifier.size(), 43u);
    EXPECT_NE(one.verifier, two.verifier);
    EXPECT_EQ(one.challenge, PkceChallenge(one.verifier));
}

TEST(Pkce, AuthorizationUrlCarriesEveryParameterEncoded) {
    // Every value is percent-encoded, including ":" and "/" in the redirect and the blank in the
    // scope, and method S256 comes last.
    EXPECT_EQ(AuthorizationUrl("https://idp.example/authorize", "cid", "http://localhost", "mail offline", "st", "ch"),
              "https://idp.example/authorize?response_type=code&client_id=cid&redirect_uri=http%3A%2F%2Flocalhost"
              "&scope=mail%20offline&state=st&code_challenge=ch&code_challenge_method=S256");
    // When the authorize address already has a query, the parameters are joined with "&" after it,
    // not with a second "?".
    EXPECT_EQ(AuthorizationUrl("https://idp.example/auth?tenant=x", "c", "r", "s", "t", "h").rfind("https://idp.example/auth?tenant=x&response_type=code", 0), 0u);
}

struct PastedCase {
    const char* name;
    const char* pasted;
    // A null wantCode marks input that CodeFromRedirect must refuse.
    const char* wantCode;  // nullptr: refused
};

class PastedAddress : public ::testing::TestWithParam<PastedCase> {};

TEST_P(PastedAddress, GivesTheCodeOrRefuses) {
    const PastedCase& c = GetParam();
    if (!c.wantCode) {
        EXPECT_THROW(CodeFromRedirect(c.pasted, "S1"), ccException);
        return;
    }
    EXPECT_EQ(CodeFromRedirect(c.pasted, "S1"), c.wantCode);
}

// The code is percent-decoded and surrounding blanks and newlines are trimmed. It is found in a
// whole address, a bare query or a fragment. A bare code with no state is accepted. A different
// state, an error answer, a missing code and empty input are refused.
INSTANTIATE_TEST_SUITE_P(
    All, PastedAddress,
    ::testing::Values(PastedCase{"WholeAddress", "http://localhost/?state=S1&code=4%2F0Ab-c&scope=mail\n", "4/0Ab-c"},
                      PastedCase{"BareCode", "  M.R3_BAY.abc  ", "M.R3_BAY.abc"},
                      PastedCase{"QueryOnly", "code=xyz&state=S1", "xyz"},
                      PastedCase{"InFragment", "https://app.example/cb#code=frag&state=S1", "frag"},
                      PastedCase{"OtherState", "http://localhost/?code=c&state=FORGED", nullptr},
                      PastedCase{"Denied", "http://localhost/?error=access_denied&state=S1", nullptr},
                      PastedCase{"NoCode", "http://localhost/?state=S1", nullptr},
                      PastedCase{"Nothing", "", nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace korvex
