// The forwarding signs in with an OAuth 2.0 token against a scripted TLS
// provider: the mechanism its EHLO AUTH line offers (OAUTHBEARER first), the
// error challenge acknowledged and the final refusal reported, the token
// masked in the protocol log, and never a token over a clear connection nor
// a connection at all while the login is set aside.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "log/LogWriter.h"
#include "message/cMessage.h"
#include "net/forward/ForwardingSession.h"
#include "net/forward/OutgoingQueue.h"
#include "net/oauth/SaslOAuth.h"
#include "net/socket/ProtocolLogger.h"
#include "support/ScriptedPeer.h"
#include "support/TestCertificate.h"
#include "support/message_TestFolder.h"

namespace korvex {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using P = test::ScriptedPeer;

// Neither this token nor any initial response built from it may appear in the protocol log or the
// log backlog; ExpectNoTokenLogged checks both.
constexpr const char* kToken = "ya29.SMTP-ACCESS-TOKEN";

// Keeps every protocol-log line in order, so tests can look for the masked AUTH line and search
// for the token.
struct ProtocolLines : ProtocolLogger {
    void Write(std::string_view text) override { lines.emplace_back(text); }
    std::vector<std::string> lines;
};

// Builds the initial response the client is expected to send. It depends on the port, so it must
// be built with the scripted provider's actual port.
std::string response(SaslOAuthMechanism mechanism, unsigned port) {
    return SaslOAuthInitialResponse(mechanism, "sender@corp.example", kToken, "127.0.0.1", port);
}

class ForwardOAuth : public ::testing::Test {
protected:
    // The queue is built from folder in the initializer list. This relies on folder being declared
    // before queue, which it is.
    ForwardOAuth() : queue(folder.folder(), &folder.namer()) {
        // The queue is loaded before the constructor accepts its one message into it.
        queue.Load();
        settings.enabled = true;
        settings.server = "127.0.0.1";
        settings.tls = OutgoingTls::StartTls;
        // Verification is on, with the CA file of the same test certificate the scripted provider
        // presents, so the TLS handshake with the peer can succeed.
        settings.connection.sslVerify = true;
        settings.connection.caFile = certificate.CertFile();
        settings.timeoutSeconds = 5;
        // The EHLO expectations match this name, with the dot escaped because Expect takes a
        // pattern.
        settings.heloName = "korvex.test";
        settings.needsAuth = true;
        settings.username = "sender@corp.example";
        settings.auth = OutgoingAuth::OAuth;
        // Each call counts one request and returns the fixture's token. Tests set token to
        // std::nullopt for a login that is set aside, and read tokensAsked to see whether the
        // client asked at all.
        settings.accessToken = [this]() -> std::optional<std::string> {
            ++tokensAsked;
            return token;
        };
        auto message = std::make_unique<cMessage>(queue.Folder(), &folder.namer());
        message->AppendText("Subject: out\r\n\r\nbody\r\n");
        message->MakeDurable();
        message->state = 1;
        message->senderAddress = "sender@corp.example";
        message->recipients = {"x@example.org"};
        // Run forwards queue.Messages().front(), so this Accept must succeed.
        EXPECT_TRUE(queue.Accept(std::move(message), {}));
    }
    // Greeting, EHLO, STARTTLS, and the EHLO inside TLS that lists authLine.
    static P::Script UpToAuth(const std::string& authLine) {
        // EHLO is expected twice, before STARTTLS and again inside TLS. authLine is the last line
        // of the second reply, so it must begin with "250 " and end in CRLF.
        return {P::Send("220 provider ready\r\n"), P::Expect("EHLO korvex\\.test"),
                P::Send("250-provider\r\n250 STARTTLS\r\n"), P::Expect("STARTTLS"), P::Send("220 go ahead\r\n"),
                P::StartTls(), P::Expect("EHLO korvex\\.test"), P::Send("250-provider\r\n" + authLine)};
    }
    ForwardReport Run(test::ScriptedPeer& peer) {
        // The port is set before the session is built from settings. ExpectNoTokenLogged also
        // reads it afterwards.
        settings.port = peer.Port();
        ForwardingSession session(settings, &protocol);
        const ForwardReport report = session.Run({queue.Messages().front().get()});
        // Waiting after Run lets the provider finish its script, so Received and Failures are
        // complete.
        peer.Wait();
        return report;
    }
    P::Options TlsPeer() const {
        // The certificate and key the client verifies through caFile.
        return {.stepTimeout = std::chrono::milliseconds(5000), .certFile = certificate.CertFile(),
                .keyFile = certificate.KeyFile()};
    }
    // Searches both the protocol lines and the log backlog for the raw token and for the initial
    // response of either mechanism. It uses settings.port, so it is only meaningful after Run has
    // set it.
    void ExpectNoTokenLogged() const {
        std::vector<std::string> everything = protocol.lines;
        const auto backlog = Log().Backlog();
        everything.insert(everything.end(), backlog.begin(), backlog.end());
        for (const std::string& line : everything) {
            EXPECT_THAT(line, Not(HasSubstr(kToken)));
            for (auto mechanism : {SaslOAuthMechanism::OAuthBearer, SaslOAuthMechanism::XOAuth2})
                EXPECT_THAT(line, Not(HasSubstr(response(mechanism, settings.port))));
        }
    }

    test::TestCertificate certificate;
    test::MessageTestFolder folder;
    OutgoingQueue queue;
    ForwardSettings settings;
    ProtocolLines protocol;
    std::optional<std::string> token = kToken;
    int tokensAsked = 0;
};

struct SaslCase {
    const char* name;
    const char* authLine;                // the EHLO line inside TLS
    SaslOAuthMechanism mechanism;        // what the client must choose
    std::vector<P::Step> afterAuth;      // the provider's part after the AUTH line
    bool sent;                           // the message reached the provider
    const char* wantReason;              // part of the failure's text when not sent
};

// The provider accepts the sign-in with 235, then takes one envelope and the data up to the
// end-of-data marker, and closes with QUIT.
const std::vector<P::Step> kAccepted = {P::Send("235 2.7.0 accepted\r\n"), P::Expect("MAIL FROM:<sender@corp\\.example>"),
                                        P::Send("250 ok\r\n"), P::Expect("RCPT TO:<x@example\\.org>"), P::Send("250 ok\r\n"),
                                        P::Expect("DATA"), P::Send("354 go\r\n"), P::ReadUntil("\r\n.\r\n"),
                                        P::Send("250 queued\r\n"), P::Expect("QUIT"), P::Send("221 bye\r\n")};
// The error challenge of RFC 7628 ({"status":"invalid_token"}), then the refusal.
const char* kChallenge = "334 eyJzdGF0dXMiOiJpbnZhbGlkX3Rva2VuIn0=\r\n";

// The first case offers OAUTHBEARER last, yet the client must choose it. The second uses the
// "AUTH=" form and a lower-case mechanism name. In the challenge cases OAUTHBEARER answers "AQ=="
// and XOAUTH2 an empty line; the following 535 text becomes the report's reason.
const SaslCase kSaslCases[] = {
    {"OAuthBearerBeforeXOAuth2", "250 AUTH PLAIN XOAUTH2 OAUTHBEARER\r\n", SaslOAuthMechanism::OAuthBearer, kAccepted,
     true, ""},
    {"XOAuth2FromTheOldAuthForm", "250 AUTH=LOGIN PLAIN xoauth2\r\n", SaslOAuthMechanism::XOAuth2, kAccepted, true, ""},
    {"OAuthBearerErrorChallenge", "250 AUTH OAUTHBEARER\r\n", SaslOAuthMechanism::OAuthBearer,
     {P::Send(kChallenge), P::Expect("AQ=="), P::Send("535 5.7.8 token expired\r\n"), P::Expect("QUIT"),
      P::Send("221 bye\r\n")},
     false, "535 5.7.8 token expired"},
    {"XOAuth2ErrorChallenge", "250 AUTH XOAUTH2\r\n", SaslOAuthMechanism::XOAuth2,
     {P::Send(kChallenge), P::Expect(""), P::Send("535 5.7.8 refused\r\n"), P::Expect("QUIT"), P::Send("221 bye\r\n")},
     false, "535 5.7.8 refused"},
};

class ForwardSasl : public ForwardOAuth, public ::testing::WithParamInterface<SaslCase> {};

TEST_P(ForwardSasl, ChoosesTheMechanismAndMasksTheToken) {
    const SaslCase& c = GetParam();
    P::Script script = UpToAuth(c.authLine);
    // The pattern puts the initial response on the AUTH line itself, so the client must not wait
    // for a 334 before sending it.
    script.push_back(P::Expect("AUTH " + std::string(SaslMechanismName(c.mechanism)) + " [A-Za-z0-9+/=]+"));
    script.insert(script.end(), c.afterAuth.begin(), c.afterAuth.end());
    test::ScriptedPeer provider({script}, TlsPeer());
    const ForwardReport report = Run(provider);

    EXPECT_THAT(provider.Failures(), IsEmpty());
    // Built with the provider's port because the response carries user, host, port and token.
    const std::string expected =
        std::string("AUTH ") + SaslMechanismName(c.mechanism) + " " + response(c.mechanism, provider.Port());
    EXPECT_THAT(provider.Received(), Contains(expected)) << "the initial response names user, host, port and token";
    EXPECT_EQ(report.sent.size(), c.sent ? 1u : 0u);
    if (!c.sent) {
        EXPECT_THAT(report.reason, HasSubstr(c.wantReason));
    }
    // The protocol log shows the command with the response replaced by eight asterisks.
    EXPECT_THAT(protocol.lines, Contains(std::string("> AUTH ") + SaslMechanismName(c.mechanism) + " ********"));
    ExpectNoTokenLogged();
}

INSTANTIATE_TEST_SUITE_P(All, ForwardSasl, ::testing::ValuesIn(kSaslCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Only PLAIN and LOGIN are offered. The client must quit without sending AUTH and report why.
TEST_F(ForwardOAuth, ProviderWithoutATokenMechanismGetsNoAuth) {
    P::Script script = UpToAuth("250 AUTH PLAIN LOGIN\r\n");
    script.insert(script.end(), {P::Expect("QUIT"), P::Send("221 bye\r\n")});
    test::ScriptedPeer provider({script}, TlsPeer());
    const ForwardReport report = Run(provider);
    EXPECT_THAT(provider.Failures(), IsEmpty());
    EXPECT_TRUE(report.failed);
    EXPECT_THAT(report.reason, HasSubstr("neither OAUTHBEARER nor XOAUTH2"));
    // The bytes the client sent are searched, so the AUTH the provider listed in its own EHLO
    // reply does not count.
    EXPECT_THAT(provider.ReceivedBytes(), Not(HasSubstr("AUTH")));
}

TEST_F(ForwardOAuth, NoTokenIsAskedForOrSentOverAClearConnection) {
    // No STARTTLS, so the script has no TLS step even though the provider offers both token
    // mechanisms.
    settings.tls = OutgoingTls::Never;
    P::Script script = {P::Send("220 provider ready\r\n"), P::Expect("EHLO korvex\\.test"),
                        P::Send("250-provider\r\n250 AUTH XOAUTH2 OAUTHBEARER\r\n"), P::Expect("QUIT"),
                        P::Send("221 bye\r\n")};
    test::ScriptedPeer provider(script);
    const ForwardReport report = Run(provider);
    EXPECT_THAT(provider.Failures(), IsEmpty());
    EXPECT_TRUE(report.failed);
    EXPECT_THAT(report.reason, HasSubstr("the OAuth token is not sent in clear"));
    EXPECT_THAT(provider.ReceivedBytes(), Not(HasSubstr("AUTH")));
    // The refusal happens before the token callback is called.
    EXPECT_EQ(tokensAsked, 0);
}

// The token callback returns nothing. The client asks for it once (tokensAsked 1) and never
// connects (Accepted 0), so the token is requested before any connection is made.
TEST_F(ForwardOAuth, LoginSetAsideMeansNoConnection) {
    token = std::nullopt;
    // An empty script; the short step time-out bounds how long the peer waits.
    test::ScriptedPeer provider({P::Script{}}, P::Options{.stepTimeout = std::chrono::milliseconds(300)});
    settings.port = provider.Port();
    ForwardingSession session(settings, &protocol);
    const ForwardReport report = session.Run({queue.Messages().front().get()});
    provider.Wait();
    EXPECT_TRUE(report.failed);
    // The failure is not counted as a refusal of the message.
    EXPECT_FALSE(report.refusedMessage);
    EXPECT_EQ(provider.Accepted(), 0);
    EXPECT_EQ(tokensAsked, 1);
}

}  // namespace
}  // namespace korvex
