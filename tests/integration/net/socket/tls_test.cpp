// TLS and protocol logging against the Dovecot of scripts/test-servers.sh,
// whose certificate comes from a test CA and names only "localhost".
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "log/LogWriter.h"
#include "base/ccException.h"
#include "net/socket/ccSSLSocket.h"
#include "net/socket/ccSocket.h"
#include "support/TestServers.h"

namespace korvex {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The last log line that contains `text`, or "".
std::string loggedLineWith(const std::string& text) {
    // Log().Backlog() gives the kept log lines, which are searched from the newest backwards, so
    // the most recent match wins.
    const auto backlog = Log().Backlog();
    for (auto it = backlog.rbegin(); it != backlog.rend(); ++it)
        if (it->find(text) != std::string::npos) return *it;
    return {};
}

class TlsConnection : public test::TestServersTest {
protected:
    // The greeting of POP3S at host, or the text of the exception thrown.
    std::string greeting(const ConnectionOptions& options, const std::string& host) {
        // The options are given both to the constructor and to Create, so the CA file and verify
        // flag reach the socket either way.
        ccSSLSocket socket(options);
        socket.SetTimeout(25);
        try {
            EXPECT_TRUE(socket.Create(options));
            // A false Connect is reported as "connect refused", text distinct from any exception
            // message.
            if (!socket.Connect(host, Env().pop3sPort())) return "connect refused";
            std::string reply = socket.ReadReply();
            socket.SendLine("QUIT\r\n");
            socket.ReadReply();
            return reply;
        } catch (const ccException& e) {
            // The exception text is returned instead of failing the test, so tests can match the
            // verification reason.
            return e.Text();
        }
    }
};

TEST_F(TlsConnection, VerifiedAgainstTheConfiguredCaFile) {
    EXPECT_THAT(greeting({.caFile = Env().caFile()}, Env().tlsName()), StartsWith("+OK"));
}

TEST_F(TlsConnection, UnknownIssuerFailsWithTheReasonInTheLog) {
    // Empty options means no CA file, so the test CA is unknown and verification fails with the
    // issuer reason.
    const std::string result = greeting({}, Env().tlsName());
    EXPECT_THAT(result, HasSubstr("certificate verify failed: "));
    const std::string logged = loggedLineWith("certificate verify failed");
    // The logged line names the TLS target as name:port together with the reason from the
    // verifier.
    EXPECT_THAT(logged, HasSubstr("TLS connection to " + Env().tlsName() + ":" + std::to_string(Env().pop3sPort())));
    EXPECT_THAT(logged, HasSubstr("local issuer certificate"));
}

TEST_F(TlsConnection, AcceptedUnverifiedWhenVerificationIsOff) {
    // With verification off, both the certificate's name and the plain host address are accepted.
    EXPECT_THAT(greeting({.sslVerify = false}, Env().tlsName()), StartsWith("+OK"));
    EXPECT_THAT(greeting({.sslVerify = false}, Env().host()), StartsWith("+OK"));
}

TEST_F(TlsConnection, NameTheCertificateDoesNotCarryFails) {
    // Same server, same trusted chain, but reached as 127.0.0.1: the
    // certificate names only localhost.
    const std::string result = greeting({.caFile = Env().caFile()}, Env().host());
    EXPECT_THAT(result, HasSubstr("certificate verify failed: IP address mismatch"));
}

TEST_F(TlsConnection, ImapsLoginIsLoggedWithoutThePassword) {
    ccSSLSocket socket({.caFile = Env().caFile()});
    // The protocol logger writes each exchanged line to the log, where loggedLineWith finds it.
    socket.SetLogger(&ServiceProtocolLogger());
    socket.SetTimeout(25);
    ASSERT_TRUE(socket.Create());
    ASSERT_TRUE(socket.Connect(Env().tlsName(), Env().imapsPort()));
    EXPECT_THAT(socket.ReadReply(), StartsWith("* OK"));
    socket.SendLine("a1 LOGIN alice " + test::TestEnv::PasswordOf("alice") + "\r\n");
    EXPECT_THAT(socket.ReadReply(), StartsWith("a1 OK"));
    socket.SendLine("a2 LOGOUT\r\n");
    EXPECT_THAT(socket.ReadReply(), StartsWith("* BYE"));
    // The LOGIN line shows the password as eight stars, and no log line contains the real password
    // at all.
    EXPECT_THAT(loggedLineWith("a1 LOGIN"), HasSubstr("> a1 LOGIN alice ********"));
    EXPECT_EQ(loggedLineWith(test::TestEnv::PasswordOf("alice")), "");
}

class Pop3Log : public test::TestServersTest {};

TEST_F(Pop3Log, LoginShowsThePasswordAsStars) {
    ccSocket socket;
    socket.SetLogger(&ServiceProtocolLogger());
    socket.SetTimeout(10);
    ASSERT_TRUE(socket.Create());
    ASSERT_TRUE(socket.Connect(Env().host(), Env().pop3Port()));
    EXPECT_THAT(socket.ReadReply(), StartsWith("+OK"));
    socket.SendLine("USER bob\r\n");
    EXPECT_THAT(socket.ReadReply(), StartsWith("+OK"));
    socket.SendLine("PASS " + test::TestEnv::PasswordOf("bob") + "\r\n");
    EXPECT_THAT(socket.ReadReply(), StartsWith("+OK"));
    socket.SendLine("QUIT\r\n");
    socket.ReadReply();
    // On plain POP3 the PASS line is masked the same way, and no line holds the password.
    EXPECT_THAT(loggedLineWith("PASS"), HasSubstr("> PASS ********"));
    EXPECT_EQ(loggedLineWith(test::TestEnv::PasswordOf("bob")), "");
}

}  // namespace
}  // namespace korvex
