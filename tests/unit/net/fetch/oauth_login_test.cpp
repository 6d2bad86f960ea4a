// Sign-in by OAuth against scripted TLS servers: the mechanism follows the
// capabilities (OAUTHBEARER before XOAUTH2), the token goes as the initial
// response, a refusal ends the call, and the protocol log never shows it.
// Over a clear connection the token is never sent.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "log/LogWriter.h"
#include "net/fetch/OAuthTokens.h"
#include "net/oauth/SaslOAuth.h"
#include "support/DownloadTestSupport.h"
#include "support/ScriptedFormPoster.h"
#include "support/ScriptedPeer.h"
#include "support/TestCertificate.h"

namespace korvex {
namespace {

using S = test::ScriptedPeer;
constexpr const char* kToken = "ya29.SECRET-ACCESS-TOKEN";

std::string response(SaslOAuthMechanism mechanism) { return SaslOAuthInitialResponse(mechanism, "box", kToken); }

struct LoginCase {
    const char* name;
    bool imap;
    S::Script script;
    std::string wantSent;   // a line the client must have sent
    const char* wantLog;    // a line the log must show
};

// The empty mailbox after a successful sign-in.
S::Script pop3Rest() {
    return {S::Expect("UIDL"), S::Send("+OK\r\n.\r\n"), S::Expect("LIST"), S::Send("+OK\r\n.\r\n"), S::Expect("QUIT"),
            S::Send("+OK\r\n"), S::ExpectClose()};
}
S::Script imapRest() {
    return {S::Expect("3cc SELECT INBOX"), S::Send("* 0 EXISTS\r\n3cc OK\r\n"), S::Expect("4cc SEARCH UNDELETED"),
            S::Send("* SEARCH\r\n4cc OK\r\n"), S::Expect("5cc EXPUNGE"), S::Send("5cc OK\r\n"), S::Expect("6cc LOGOUT"),
            S::Send("* BYE\r\n6cc OK\r\n"), S::ExpectClose()};
}
S::Script join(S::Script head, const S::Script& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}
const std::string kCapa = "+OK\r\nUSER\r\nUIDL\r\n";

class OAuthSignIn : public ::testing::TestWithParam<LoginCase> {};

// One download of an OAuth account from a scripted server, over TLS when tls.
class OAuthDownload {
public:
    // Runs the whole download inside the constructor and waits for the scripted peer to finish, so
    // each test only inspects the results. The members are built in declaration order: certificate
    // comes before peer, which needs its files, and poster comes before cache, which takes
    // poster.Poster(). The cache's clock is the real time.
    OAuthDownload(S::Script script, bool imap, bool tls)
        : peer({std::move(script)}, {.stepTimeout = std::chrono::milliseconds(5000),
                                     .certFile = certificate.CertFile(),
                                     .keyFile = certificate.KeyFile(),
                                     .implicitTls = tls}),
          cache([] { return std::time(nullptr); }, poster.Poster()) {
        // This is the only answer queued at the token endpoint. It trades the refresh token for
        // kToken with a lifetime of 3600 s, so one download makes at most one successful token
        // request.
        poster.Answer(200, std::string(R"({"access_token":")") + kToken + R"(","expires_in":3600})");
        bench.tokens = &cache;
        // The test certificate doubles as the CA file, so the client accepts the scripted TLS
        // server.
        bench.configuration.CA_File = certificate.CertFile();
        auto account = test::DownloadBench::Account("box", "", peer.Port(), imap);
        account.Timeout = 3;
        // With tls false the account has SSL off, which OAuthWithoutTls relies on for the client
        // to stop before any capability question.
        account.SSL = tls;
        account.Auth_Method = kAuthOAuth;
        account.OAuth_Token_URL = "https://idp.example/token";
        account.OAuth_Client_ID = "cid";
        account.OAuth_Refresh_Token = "refresh-secret";
        bench.configuration.Accounts = {account};
        bench.Download(bench.configuration.Accounts[0]);
        peer.Wait();
    }

    test::TestCertificate certificate;
    test::ScriptedPeer peer;
    test::ScriptedFormPoster poster;
    OAuthTokenCache cache;
    test::DownloadBench bench;
};

// Scans the whole log backlog, not just recent lines, for the access token, the refresh token and
// the initial response of both mechanisms. Both encodings are checked whichever mechanism a case
// uses, and any offending line is printed with the failure.
void expectNoSecretLogged() {
    for (const std::string& line : Log().Backlog()) {
        EXPECT_EQ(line.find(kToken), std::string::npos) << line;
        EXPECT_EQ(line.find("refresh-secret"), std::string::npos) << line;
        for (auto mechanism : {SaslOAuthMechanism::OAuthBearer, SaslOAuthMechanism::XOAuth2})
            EXPECT_EQ(line.find(response(mechanism)), std::string::npos) << line;
    }
}

// For each case, the script must run without failures and the client must have sent wantSent as a
// whole line. The log must show wantLog, and nothing secret may appear anywhere in it.
TEST_P(OAuthSignIn, FollowsTheCapabilitiesAndMasksTheToken) {
    const LoginCase& c = GetParam();
    OAuthDownload download(c.script, c.imap, true);
    const test::ScriptedPeer& peer = download.peer;

    EXPECT_THAT(peer.Failures(), ::testing::IsEmpty());
    // Contains compares whole received lines. The full initial response is checked here, not only
    // the prefix that the script's ".+" accepted.
    EXPECT_THAT(peer.Received(), ::testing::Contains(c.wantSent));
    // The masked form "********" must appear where the log records the sent line, and
    // expectNoSecretLogged then proves the token itself does not.
    EXPECT_TRUE(test::LoggedRecently(c.wantLog, 40)) << "log lacks: " << c.wantLog;
    expectNoSecretLogged();
}

// POP3 takes OAUTHBEARER when both mechanisms are offered and XOAUTH2 when it is the only one. A
// "+" challenge after the response is answered with "AQ==", and the -ERR that follows ends the
// call with the refusal logged. With no OAuth mechanism the client closes right after CAPA. IMAP
// with SASL-IR puts the response on the AUTHENTICATE line. Without SASL-IR it waits for "+ " and
// sends the response alone, logged as "> ********". A refused IMAP challenge gets an empty line.
INSTANTIATE_TEST_SUITE_P(
    All, OAuthSignIn,
    ::testing::Values(
        LoginCase{"Pop3PrefersOAuthBearer",
                  false,
                  join({S::Send("+OK ready\r\n"), S::Expect("CAPA"), S::Send(kCapa + "SASL PLAIN XOAUTH2 OAUTHBEARER\r\n.\r\n"),
                        S::Expect("AUTH OAUTHBEARER .+"), S::Send("+OK signed in\r\n")},
                       pop3Rest()),
                  "AUTH OAUTHBEARER " + response(SaslOAuthMechanism::OAuthBearer), "> AUTH OAUTHBEARER ********"},
        LoginCase{"Pop3XOAuth2WhenAlone",
                  false,
                  join({S::Send("+OK ready\r\n"), S::Expect("CAPA"), S::Send(kCapa + "SASL PLAIN XOAUTH2\r\n.\r\n"),
                        S::Expect("AUTH XOAUTH2 .+"), S::Send("+OK\r\n")},
                       pop3Rest()),
                  "AUTH XOAUTH2 " + response(SaslOAuthMechanism::XOAuth2), "> AUTH XOAUTH2 ********"},
        LoginCase{"Pop3RefusedAfterTheErrorChallenge",
                  false,
                  {S::Send("+OK ready\r\n"), S::Expect("CAPA"), S::Send(kCapa + "SASL OAUTHBEARER\r\n.\r\n"),
                   S::Expect("AUTH OAUTHBEARER .+"), S::Send("+ eyJzdGF0dXMiOiI0MDEifQ==\r\n"), S::Expect("AQ=="),
                   S::Send("-ERR [AUTH] Authentication failed.\r\n"), S::ExpectClose()},
                  "AQ==", "Passwort wurde von POP3 Host nicht anerkannt. Fehlermeldung von POP3 Host: -ERR [AUTH]"},
        LoginCase{"Pop3WithoutOAuthMechanism",
                  false,
                  {S::Send("+OK ready\r\n"), S::Expect("CAPA"), S::Send(kCapa + "SASL PLAIN LOGIN\r\n.\r\n"), S::ExpectClose()},
                  "CAPA", "neither OAUTHBEARER nor XOAUTH2 (CAPA SASL)"},
        LoginCase{"ImapWithInitialResponse",
                  true,
                  join({S::Send("* OK ready\r\n"), S::Expect("1cc CAPABILITY"),
                        S::Send("* CAPABILITY IMAP4rev1 SASL-IR AUTH=PLAIN AUTH=XOAUTH2 AUTH=OAUTHBEARER\r\n1cc OK\r\n"),
                        S::Expect("2cc AUTHENTICATE OAUTHBEARER .+"), S::Send("* CAPABILITY IMAP4rev1 MOVE\r\n2cc OK signed in\r\n")},
                       imapRest()),
                  "2cc AUTHENTICATE OAUTHBEARER " + response(SaslOAuthMechanism::OAuthBearer),
                  "> 2cc AUTHENTICATE OAUTHBEARER ********"},
        LoginCase{"ImapWithoutInitialResponse",
                  true,
                  join({S::Send("* OK ready\r\n"), S::Expect("1cc CAPABILITY"),
                        S::Send("* CAPABILITY IMAP4rev1 AUTH=XOAUTH2\r\n1cc OK\r\n"), S::Expect("2cc AUTHENTICATE XOAUTH2"),
                        S::Send("+ \r\n"), S::Expect(".+"), S::Send("2cc OK\r\n")},
                       imapRest()),
                  response(SaslOAuthMechanism::XOAuth2), "> ********"},
        LoginCase{"ImapRefused",
                  true,
                  {S::Send("* OK ready\r\n"), S::Expect("1cc CAPABILITY"),
                   S::Send("* CAPABILITY IMAP4rev1 SASL-IR AUTH=XOAUTH2\r\n1cc OK\r\n"), S::Expect("2cc AUTHENTICATE XOAUTH2 .+"),
                   S::Send("+ eyJzdGF0dXMiOiI0MDAifQ==\r\n"), S::Expect(""), S::Send("2cc NO [AUTHENTICATIONFAILED] no\r\n"),
                   S::ExpectClose()},
                  "", "Passwort wurde von POP3 Host nicht anerkannt. Fehlermeldung von POP3 Host: 2cc NO"}),
    [](const auto& info) { return std::string(info.param.name); });

// An account with SSL off offers the token nothing: not even the capability
// question goes out, and the log says why.
class OAuthWithoutTls : public ::testing::TestWithParam<bool> {};

// For each protocol with SSL off, the server only greets and then expects the connection to close.
TEST_P(OAuthWithoutTls, IsRefusedBeforeAnythingIsSent) {
    const bool imap = GetParam();
    OAuthDownload download({S::Send(imap ? "* OK ready\r\n" : "+OK ready\r\n"), S::ExpectClose()}, imap, false);
    EXPECT_THAT(download.peer.Failures(), ::testing::IsEmpty());
    // No received line may carry an AUTH or CAPA command.
    for (const std::string& line : download.peer.Received()) {
        EXPECT_EQ(line.find("AUTH"), std::string::npos) << line;
        EXPECT_EQ(line.find("CAPA"), std::string::npos) << line;
    }
    // ReceivedBytes also covers bytes that never formed a complete line, so even a partial bearer
    // token would be caught.
    EXPECT_EQ(download.peer.ReceivedBytes().find("Bearer"), std::string::npos);
    EXPECT_TRUE(test::LoggedRecently("the connection is not encrypted (SSL off for this account)", 20));
    expectNoSecretLogged();
}

// Runs once per protocol, with the test names Pop3 and Imap.
INSTANTIATE_TEST_SUITE_P(All, OAuthWithoutTls, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "Imap" : "Pop3"); });

}  // namespace
}  // namespace korvex
