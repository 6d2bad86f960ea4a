// Smoke tests of the integration environment itself: the servers that
// scripts/test-servers.sh starts answer as the other integration tests expect.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>

#include "support/TestServers.h"

namespace korvex::test {
namespace {

// A blocking line-oriented client for 127.0.0.1; every read waits at most 10 s.
class LoopbackClient {
public:
    explicit LoopbackClient(int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // connect is tried only when socket succeeded; tests check connected() before using the
        // client.
        connected_ = fd_ >= 0 &&
                     ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~LoopbackClient() {
        if (fd_ >= 0) ::close(fd_);
    }
    LoopbackClient(const LoopbackClient&) = delete;
    LoopbackClient& operator=(const LoopbackClient&) = delete;

    bool connected() const { return connected_; }

    // This loops over partial sends. MSG_NOSIGNAL avoids SIGPIPE when the peer has closed; on
    // error it just stops, and the next read then returns "".
    void Send(const std::string& bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return;
            done += static_cast<size_t>(n);
        }
    }

    // One line without CRLF; "" on time-out or end of stream.
    std::string ReadLine() {
        // buffer_ keeps the bytes past the last returned line, so one recv carrying several lines
        // serves several calls.
        for (;;) {
            auto eol = buffer_.find("\r\n");
            if (eol != std::string::npos) {
                std::string line = buffer_.substr(0, eol);
                buffer_.erase(0, eol + 2);
                return line;
            }
            pollfd p{fd_, POLLIN, 0};
            // The wait is 10000 ms. A time-out or a poll error returns "", the same as end of
            // stream.
            if (::poll(&p, 1, 10000) <= 0) return {};
            char buf[4096];
            ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) return {};
            buffer_.append(buf, static_cast<size_t>(n));
        }
    }

    // Sends a command line and returns the first reply line.
    std::string Command(const std::string& line) {
        Send(line + "\r\n");
        return ReadLine();
    }

    // Reads an SMTP reply (all continuation lines); returns the last line.
    std::string SmtpReply() {
        std::string line;
        // Continuation lines carry '-' after the 3-digit code, and the last line has a space
        // there. An empty line (time-out) also ends the loop.
        do line = ReadLine();
        while (line.size() > 3 && line[3] == '-');
        return line;
    }

private:
    int fd_ = -1;
    bool connected_ = false;
    std::string buffer_;
};

class TestServersSmoke : public TestServersTest {};

TEST_F(TestServersSmoke, Pop3StatCountsTheFilledMessagesAndTheirBytes) {
    ClearMailbox(Env(), "dave");
    // "tricky" content is filled, but the octet total must still match STAT.
    auto messages = FillMailbox(Env(), "dave", {.count = 3, .tricky = true});
    ASSERT_EQ(messages.size(), 3u);
    size_t total = 0;
    for (const auto& m : messages) total += m.bytes;

    LoopbackClient pop(Env().pop3Port());
    ASSERT_TRUE(pop.connected());
    ASSERT_EQ(pop.ReadLine().substr(0, 3), "+OK");
    ASSERT_EQ(pop.Command("USER dave").substr(0, 3), "+OK");
    ASSERT_EQ(pop.Command("PASS " + TestEnv::PasswordOf("dave")).substr(0, 3), "+OK");
    // the files are CRLF already, so Dovecot's octet count equals the file sizes
    EXPECT_EQ(pop.Command("STAT"), "+OK 3 " + std::to_string(total));
    pop.Command("QUIT");
}

// The C++ literal puts back\\slash on the wire, and IMAP unquotes that to the user name
// back\slash.
TEST_F(TestServersSmoke, ImapAcceptsTheUserWithABackslashWhenItIsDoubled) {
    LoopbackClient imap(Env().imapPort());
    ASSERT_TRUE(imap.connected());
    ASSERT_EQ(imap.ReadLine().substr(0, 4), "* OK");
    std::string reply = imap.Command("a1 LOGIN \"back\\\\slash\" \"slashpw\"");
    while (reply.rfind("* ", 0) == 0) reply = imap.ReadLine();
    EXPECT_EQ(reply.substr(0, 5), "a1 OK") << reply;
    imap.Command("a2 LOGOUT");
}

TEST_F(TestServersSmoke, DefaultSinkStoresTheUnstuffedBytesAndTheEnvelope) {
    // The steady-clock count makes the ID unique per run, so older messages in the shared sink
    // directory do not match.
    const std::string id = "<smoke." +
        std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) +
        "@korvex.test>";
    const std::string body = "Message-ID: " + id + "\r\nSubject: smoke\r\n\r\n.\r\n.NET\r\nend\r\n";
    // Dot-stuffing: each data line that begins with '.' is sent with an extra '.', and the sink
    // must store body without them.
    std::string stuffed = "Message-ID: " + id + "\r\nSubject: smoke\r\n\r\n..\r\n..NET\r\nend\r\n";

    LoopbackClient smtp(Env().sinkPort());
    ASSERT_TRUE(smtp.connected());
    ASSERT_EQ(smtp.SmtpReply().substr(0, 3), "220");
    smtp.Send("EHLO smoke.test\r\n");
    ASSERT_EQ(smtp.SmtpReply().substr(0, 3), "250");
    ASSERT_EQ(smtp.Command("MAIL FROM:<sender@sender.example>").substr(0, 3), "250");
    ASSERT_EQ(smtp.Command("RCPT TO:<alice@corp.example>").substr(0, 3), "250");
    ASSERT_EQ(smtp.Command("DATA").substr(0, 3), "354");
    smtp.Send(stuffed + ".\r\n");
    ASSERT_EQ(smtp.SmtpReply().substr(0, 3), "250");
    smtp.Command("QUIT");

    bool found = false;
    // The default sink's directory is shared, so every stored message is scanned for this run's
    // ID.
    for (const auto& m : ReadSinkMessages(Env().sinkDir())) {
        if (m.data.find(id) == std::string::npos) continue;
        found = true;
        EXPECT_EQ(m.mailFrom, "sender@sender.example");
        EXPECT_EQ(m.rcptTos, std::vector<std::string>{"alice@corp.example"});
        EXPECT_EQ(m.data, body);
    }
    EXPECT_TRUE(found) << "no stored message with " << id << " in " << Env().sinkDir();
}

// A private sink answers each scripted refusal with the scripted reply.
struct RefusalCase {
    const char* name;
    SinkOptions options;
    const char* mailFrom;
    const char* rcptTo;
    const char* data;
    // Each stage is sent only after the previous one got 250, so this holds the first refusal: at
    // MAIL, at RCPT, or after DATA.
    std::string wantReply;  // the first reply that is not 250/354
};

// gtest prints the case by name instead of dumping its bytes
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

// Each case starts its own sink with the scripted options, so no server environment is needed.
class PrivateSinkRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(PrivateSinkRefusal, AnswersTheScriptedReplyAndStoresNothing) {
    const RefusalCase& c = GetParam();
    SmtpSinkProcess sink(c.options);
    LoopbackClient smtp(sink.port());
    ASSERT_TRUE(smtp.connected());
    ASSERT_EQ(smtp.SmtpReply().substr(0, 3), "220");
    smtp.Send("EHLO smoke.test\r\n");
    smtp.SmtpReply();
    std::string reply = smtp.Command(std::string("MAIL FROM:<") + c.mailFrom + ">");
    if (reply.rfind("250", 0) == 0) reply = smtp.Command(std::string("RCPT TO:<") + c.rcptTo + ">");
    if (reply.rfind("250", 0) == 0) {
        // the last recipient was taken: the refusal must come at the end of DATA
        ASSERT_EQ(smtp.Command("DATA").substr(0, 3), "354");
        smtp.Send(std::string(c.data) + ".\r\n");
        reply = smtp.SmtpReply();
    }
    EXPECT_EQ(reply, c.wantReply);
    smtp.Command("QUIT");
    // A refused transaction must leave nothing stored.
    EXPECT_TRUE(sink.Messages().empty());
}

// In the size case the data is 14 + 2 + 72 + 72 = 160 bytes, above maxSize 100, so it is refused
// after DATA.
INSTANTIATE_TEST_SUITE_P(
    All, PrivateSinkRefusal,
    ::testing::Values(
        RefusalCase{"mail", {.refuseMail = {"spammer=553 5.7.1 Sender refused"}},
                    "spammer@x.example", "alice@corp.example", "", "553 5.7.1 Sender refused"},
        RefusalCase{"rcpt", {.refuseRcpt = {"^nobody@=550 5.1.1 User unknown"}},
                    "ok@x.example", "nobody@corp.example", "", "550 5.1.1 User unknown"},
        RefusalCase{"data", {.refuseData = {"X-Virus: yes=554 5.6.0 Content rejected"}},
                    "ok@x.example", "alice@corp.example", "X-Virus: yes\r\n\r\nbody\r\n",
                    "554 5.6.0 Content rejected"},
        RefusalCase{"size", {.maxSize = 100}, "ok@x.example", "alice@corp.example",
                    "Subject: big\r\n\r\n"
                    "0123456789012345678901234567890123456789012345678901234567890123456789\r\n"
                    "0123456789012345678901234567890123456789012345678901234567890123456789\r\n",
                    "552 Error: Too much mail data"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TestServersSmoke, PrivateSinkStoresWhatItAccepts) {
    SmtpSinkProcess sink({.refuseRcpt = {"^nobody@=550 5.1.1 User unknown"}});
    LoopbackClient smtp(sink.port());
    ASSERT_TRUE(smtp.connected());
    smtp.SmtpReply();
    smtp.Send("EHLO smoke.test\r\n");
    smtp.SmtpReply();
    smtp.Command("MAIL FROM:<>");
    // One refused recipient does not end the transaction; bob is still accepted, and only he is
    // stored.
    EXPECT_EQ(smtp.Command("RCPT TO:<nobody@corp.example>").substr(0, 3), "550");
    EXPECT_EQ(smtp.Command("RCPT TO:<bob@corp.example>").substr(0, 3), "250");
    smtp.Command("DATA");
    smtp.Send("Subject: x\r\n\r\nhello\r\n.\r\n");
    EXPECT_EQ(smtp.SmtpReply().substr(0, 3), "250");
    // This waits up to 5 s for the sink to store the accepted message before reading it.
    ASSERT_TRUE(sink.WaitForMessages(1, std::chrono::seconds(5)));
    auto stored = sink.Messages();
    ASSERT_EQ(stored.size(), 1u);
    // The null reverse path <> is stored as an empty sender.
    EXPECT_EQ(stored[0].mailFrom, "");
    EXPECT_EQ(stored[0].rcptTos, std::vector<std::string>{"bob@corp.example"});
    // The terminating dot line is not part of the stored data.
    EXPECT_EQ(stored[0].data, "Subject: x\r\n\r\nhello\r\n");
}

// The server certificate names DNS:localhost only.
struct TlsNameCase {
    const char* name;
    const char* verifyName;
    bool wantOk;
};

void PrintTo(const TlsNameCase& c, std::ostream* os) { *os << c.name; }

class TlsServerName : public ::testing::TestWithParam<TlsNameCase> {
protected:
    // Unlike the fixture above, this suite derives from plain TestWithParam, so it checks for the
    // test servers itself.
    void SetUp() override { KORVEX_REQUIRE_TEST_SERVERS(); }
};

TEST_P(TlsServerName, VerifiesOnlyTheNameLocalhost) {
    const auto& env = TestEnv::Get();
    const auto& c = GetParam();
    // Both TLS ports are checked against the same CA file and name.
    for (int port : {env.pop3sPort(), env.imapsPort()}) {
        // -verify_return_error makes a failed hostname check abort the handshake, so the exit code
        // shows whether the name verified.
        CommandResult r = RunCommand({"openssl", "s_client", "-brief",
                                      "-connect", "127.0.0.1:" + std::to_string(port),
                                      "-CAfile", env.caFile(), "-verify_hostname", c.verifyName,
                                      "-verify_return_error"});
        EXPECT_EQ(r.exitCode == 0, c.wantOk) << "port " << port << ": " << r.output;
    }
}

INSTANTIATE_TEST_SUITE_P(All, TlsServerName,
                         ::testing::Values(TlsNameCase{"localhost", "localhost", true},
                                           TlsNameCase{"ip_as_name", "127.0.0.1", false},
                                           TlsNameCase{"other_name", "mail.example", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TestServersSmoke, DirectoryFindsMailboxAndContactByProxyAddress) {
    const auto& env = Env();
    // Each search binds with the directory's credentials and asks only for msExchMailboxGuid, so
    // the output holds the DN and that attribute.
    auto search = [&env](const std::string& filter) {
        return RunCommand({"ldapsearch", "-x", "-LLL", "-H", env.ldapUri(), "-D", env.ldapBindDn(),
                           "-w", env.ldapBindPw(), "-b", env.ldapBase(), filter, "msExchMailboxGuid"});
    };
    // proxyAddresses compares without case: "smtp:" finds the primary "SMTP:"
    CommandResult alice = search("(proxyAddresses=smtp:alice@corp.example)");
    ASSERT_EQ(alice.exitCode, 0) << alice.output;
    EXPECT_NE(alice.output.find("dn: cn=Alice Liddell,ou=Users," + env.ldapBase()), std::string::npos)
        << alice.output;
    // The "::" marks a base64 value in LDIF output.
    EXPECT_NE(alice.output.find("msExchMailboxGuid:: AQIDBAUGBwgJCgsMDQ4PEA=="), std::string::npos)
        << alice.output;

    CommandResult contact = search("(proxyAddresses=smtp:contact@corp.example)");
    ASSERT_EQ(contact.exitCode, 0) << contact.output;
    EXPECT_NE(contact.output.find("dn: cn=External Contact"), std::string::npos) << contact.output;
    // A contact has no mailbox, so the attribute must be absent.
    EXPECT_EQ(contact.output.find("msExchMailboxGuid"), std::string::npos) << contact.output;

    // This is an anonymous base-scope search of the root DSE, which must name the test base as its
    // naming context.
    CommandResult rootDse = RunCommand({"ldapsearch", "-x", "-LLL", "-H", env.ldapUri(), "-s", "base",
                                        "-b", "", "defaultNamingContext"});
    EXPECT_NE(rootDse.output.find("defaultNamingContext: " + env.ldapBase()), std::string::npos)
        << rootDse.output;
}

}  // namespace
}  // namespace korvex::test
