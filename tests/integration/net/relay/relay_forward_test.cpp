// The relay server and the forwarding against real programs: swaks and
// Postfix's smtp-source as clients of the relay port; the aiosmtpd sink as
// the provider, with STARTTLS, implicit TLS and AUTH and a certificate of
// the test CA; a message refused three times reaching the postmaster through
// the local delivery.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "message/cMessage.h"
#include "net/forward/OutgoingForwarder.h"
#include "net/forward/OutgoingQueue.h"
#include "net/relay/RelayServer.h"
#include "net/socket/Reactor.h"
#include "support/ChildProcess.h"
#include "support/DeliveryTestSupport.h"
#include "support/SmtpSinkProcess.h"
#include "support/TestServers.h"
#include "support/message_TestFolder.h"

namespace korvex {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The address is value-initialised, so sin_port is 0 and bind lets the kernel choose a free
// loopback port. getsockname reads that choice back, and the socket is closed so the relay can
// bind the number itself.
unsigned freePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

// Runs the shell's "command -v", whose exit code is 0 only when the program is found on PATH.
bool installed(const std::string& program) {
    return test::RunCommand({"sh", "-c", "command -v " + program}).exitCode == 0;
}

// The relay server of a program folder, its outgoing queue and forwarder.
class RelayRig {
public:
    // Members are initialised in declaration order: folder, then outgoing over folder's path and
    // namer, then forwarder over outgoing. Reordering the member declarations would hand an
    // unconstructed object to a constructor.
    RelayRig() : outgoing(folder.folder(), &folder.namer()), forwarder(outgoing, nullptr) {
        // The queue is loaded from disk before the server exists, so messages already in the
        // folder are in the queue first.
        outgoing.Load();
        RelaySettings settings;
        settings.port = freePort();
        settings.folder = outgoing.Folder();
        // Each batch of messages the relay receives goes to outgoing.AcceptAll, and the result of
        // that call is what the callback returns to the server.
        server = std::make_unique<RelayServer>(
            settings, [this](std::vector<std::unique_ptr<cMessage>> m) { return outgoing.AcceptAll(std::move(m), {}); },
            &folder.namer());
    }
    // Runs argv to its end while this thread serves the relay.
    test::CommandResult Run(const std::vector<std::string>& argv) {
        const std::string log = folder.path("client.log");
        test::ChildProcess child(argv, log);
        // The relay is served by this thread's reactor, so the loop must pump it while the client
        // runs; otherwise the client would wait on a server that never answers. The 60-second
        // deadline bounds a client that hangs.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (child.Running() && std::chrono::steady_clock::now() < deadline)
            Reactor::ForThisThread().Pump(std::chrono::milliseconds(10));
        test::CommandResult result;
        // Stop gives the exit code both when the client has ended and when the deadline cut it
        // off.
        result.exitCode = child.Stop();
        result.output = test::ReadFileText(log);
        return result;
    }
    // This is the port that freePort chose in the constructor, read back from the server's
    // settings.
    unsigned port() const { return server->Settings().port; }

    test::MessageTestFolder folder;
    OutgoingQueue outgoing;
    OutgoingForwarder forwarder;
    std::unique_ptr<RelayServer> server;
};

TEST(RelayWithRealClients, SwaksMessageIsQueuedWithItsExactEnvelope) {
    if (!installed("swaks")) GTEST_SKIP() << "swaks is not installed (scripts/install-deps.sh)";
    RelayRig rig;
    ASSERT_TRUE(rig.server->Open());
    // The comma-separated --to list must arrive as two recipients, in order and with their case
    // kept.
    const auto result = rig.Run({"swaks", "--server", "127.0.0.1", "--port", std::to_string(rig.port()), "--from",
                                 "Anna.Smith@corp.example", "--to", "one@example.org,Two@example.net", "--header",
                                 "Subject: swaks", "--body", ".dot first\nsecond"});
    EXPECT_EQ(result.exitCode, 0) << result.output;
    ASSERT_EQ(rig.outgoing.Messages().size(), 1u) << result.output;
    const cMessage& m = *rig.outgoing.Messages()[0];
    // State 1 is the same state that queueOne below sets by hand on a message it queues.
    EXPECT_EQ(m.state, 1);
    EXPECT_EQ(m.senderAddress, "Anna.Smith@corp.example");
    EXPECT_THAT(m.recipients, ElementsAre("one@example.org", "Two@example.net"));
    EXPECT_GT(m.queuedSince, 0) << "the clock of Max_Queue_Days starts at arrival";
    // On the wire an SMTP client doubles a leading dot, giving "..dot first". The single dot here
    // shows the relay undid that stuffing. The body is stored after the blank line that ends the
    // header, with CRLF line ends.
    EXPECT_THAT(rig.folder.FileOf(m), HasSubstr("\r\n\r\n.dot first\r\nsecond\r\n"));
    // The record is on disk: a restart finds the message again.
    OutgoingQueue reloaded(rig.folder.folder(), &rig.folder.namer());
    // A second queue over the same folder must find the message from its file alone, without the
    // first queue's memory.
    reloaded.Load();
    EXPECT_EQ(reloaded.Messages().size(), 1u);
}

TEST(RelayWithRealClients, SmtpSourceSessionsAreAllQueued) {
    if (!installed("smtp-source")) GTEST_SKIP() << "smtp-source is not installed (postfix)";
    RelayRig rig;
    ASSERT_TRUE(rig.server->Open());
    // smtp-source runs 4 parallel sessions (-s) that send 40 messages (-m) of 2000 bytes (-l) in
    // total, and -c shows a running count.
    const auto result = rig.Run({"smtp-source", "-c", "-s", "4", "-m", "40", "-l", "2000", "-f", "src@corp.example",
                                 "-t", "dst@example.org", "127.0.0.1:" + std::to_string(rig.port())});
    EXPECT_EQ(result.exitCode, 0) << result.output;
    // All 40 messages must be in the queue; a lost session or message shows here.
    ASSERT_EQ(rig.outgoing.Messages().size(), 40u) << result.output;
    for (const auto& m : rig.outgoing.Messages()) {
        EXPECT_EQ(m->senderAddress, "src@corp.example");
        EXPECT_THAT(m->recipients, ElementsAre("dst@example.org"));
    }
}

TEST(RelayWithRealClients, SwaksFromADisallowedAddressIsRefused) {
    if (!installed("swaks")) GTEST_SKIP() << "swaks is not installed (scripts/install-deps.sh)";
    RelayRig rig;
    RelaySettings settings = rig.server->Settings();
    settings.allowedNetworks = "127.0.0.1/32";
    rig.server->UpdateSettings(settings);
    ASSERT_TRUE(rig.server->Open());
    const auto result = rig.Run({"swaks", "--server", "127.0.0.1", "--port", std::to_string(rig.port()),
                                 "--local-interface", "127.0.0.2", "--from", "a@corp.example", "--to",
                                 "b@example.org"});
    EXPECT_NE(result.exitCode, 0);
    EXPECT_THAT(result.output, HasSubstr("554 5.7.1 Access denied"));
    EXPECT_TRUE(rig.outgoing.Messages().empty());
}

// The provider side: the sink with the test servers' certificate for localhost.
class ForwardToProvider : public ::testing::Test {
protected:
    void SetUp() override {
        KORVEX_REQUIRE_TEST_SERVERS();
        const std::string ca = test::TestEnv::Get().caFile();
        // caFolder is the directory of the CA file; tlsSink takes server.pem and server.key from
        // the same place.
        caFolder = std::filesystem::path(ca).parent_path().string();
        settings.enabled = true;
        // "localhost" is the name the sink's certificate carries, so the name check passes when
        // the chain does.
        settings.server = "localhost";
        settings.connection.caFile = ca;
        settings.heloName = "korvex.test";
        settings.timeoutSeconds = 10;
        settings.postmaster = test::DeliveryFixture::kPostmaster;
    }
    test::SinkOptions tlsSink(bool implicit = false) const {
        test::SinkOptions options;
        options.tlsCert = caFolder + "/server.pem";
        options.tlsKey = caFolder + "/server.key";
        options.implicitTls = implicit;
        // The sink's credentials must match what withAuth puts into the forward settings, or the
        // login is refused.
        options.auth = "corp-out:Zq7-wX9-pw";
        return options;
    }
    // Builds the message file, makes it durable and only then queues it. An ASSERT failure in this
    // void helper returns only from the helper, not from the test.
    void queueOne(RelayRig& rig, const std::string& to = "ext@example.org") {
        auto message = std::make_unique<cMessage>(rig.outgoing.Folder(), &rig.folder.namer());
        message->AppendText("Subject: out\r\n\r\nhello\r\n");
        message->MakeDurable();
        message->state = 1;
        message->senderAddress = "anna@corp.example";
        message->recipients = {to};
        ASSERT_TRUE(rig.outgoing.Accept(std::move(message), {}));
    }
    void withAuth() {
        settings.needsAuth = true;
        settings.username = "corp-out";
        settings.password = "Zq7-wX9-pw";
    }
    // One message queued in rig, the credentials set, one forwarding run to provider.
    void forwardOne(RelayRig& rig, const test::SmtpSinkProcess& provider) {
        // The order matters: the message is queued and the credentials and provider port are set
        // before the single forwarding run.
        queueOne(rig);
        withAuth();
        settings.port = provider.port();
        rig.forwarder.ForwardOutgoing(settings, true);
    }

    std::string caFolder;
    ForwardSettings settings;
};

TEST_F(ForwardToProvider, StartTlsWithAuthDeliversAndEmptiesTheQueue) {
    test::SmtpSinkProcess provider(tlsSink());
    RelayRig rig;
    settings.tls = OutgoingTls::StartTls;
    forwardOne(rig, provider);
    const auto got = provider.Messages();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].mailFrom, "anna@corp.example");
    EXPECT_THAT(got[0].rcptTos, ElementsAre("ext@example.org"));
    // tls is true and authUser set only if STARTTLS ran and AUTH succeeded before MAIL. The queue
    // is empty only once the provider took the message.
    EXPECT_TRUE(got[0].tls);
    EXPECT_EQ(got[0].authUser, "corp-out");
    EXPECT_TRUE(rig.outgoing.Messages().empty());
}

TEST_F(ForwardToProvider, ImplicitTlsDelivers) {
    test::SmtpSinkProcess provider(tlsSink(true));
    RelayRig rig;
    settings.tls = OutgoingTls::Implicit;
    forwardOne(rig, provider);
    const auto got = provider.Messages();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0].tls);
}

TEST_F(ForwardToProvider, UntrustedCertificateStopsBeforeAnyCredentials) {
    test::SmtpSinkProcess provider(tlsSink());
    RelayRig rig;
    // The server's own certificate is given as the CA file, so no trusted issuer completes the
    // chain and verification fails.
    settings.connection.caFile = caFolder + "/server.pem";  // not the issuer: the chain does not verify
    forwardOne(rig, provider);
    // Nothing reached the provider, the failure is in the log, and the message is still in the
    // queue.
    EXPECT_TRUE(provider.Messages().empty());
    EXPECT_TRUE(test::LoggedRecently("certificate verify failed"));
    ASSERT_EQ(rig.outgoing.Messages().size(), 1u);
    EXPECT_EQ(rig.outgoing.Messages()[0]->thirdNumber, 0);
}

TEST_F(ForwardToProvider, ProviderWithoutStartTlsGetsNothingWhenTlsIsRequired) {
    // The default sink has no TLS, so a STARTTLS requirement cannot be met and the forwarder must
    // send nothing.
    test::SmtpSinkProcess provider;  // plain only
    RelayRig rig;
    settings.tls = OutgoingTls::StartTls;
    forwardOne(rig, provider);
    EXPECT_TRUE(provider.Messages().empty());
    EXPECT_TRUE(test::LoggedRecently("offers no STARTTLS; Send\\Out_SMTP_TLS 1 requires it: nothing was sent"));
}

// name becomes the suffix of the test name, and options carries only the refusal lists that each
// case sets.
struct ProviderRefusal {
    const char* name;
    test::SinkOptions options;
};

class ForwardRefusedByProvider : public ForwardToProvider, public ::testing::WithParamInterface<ProviderRefusal> {};

TEST_P(ForwardRefusedByProvider, ThreeRefusalsMakeAWarningThatTheLocalDeliveryHandsToThePostmaster) {
    // The test starts from the TLS sink with AUTH and copies over only the three refusal lists, so
    // each case differs from a working provider in one refusal alone.
    test::SinkOptions options = tlsSink();
    const test::SinkOptions& refusal = GetParam().options;
    options.refuseMail = refusal.refuseMail;
    options.refuseRcpt = refusal.refuseRcpt;
    options.refuseData = refusal.refuseData;
    test::SmtpSinkProcess provider(options);
    // A second, plain sink stands in for the local mail server, and DeliveryFixture delivers to
    // its port.
    test::SmtpSinkProcess localServer;
    test::DeliveryFixture local(localServer.port());
    // This queue uses the fixture's folder and namer, not a RelayRig, so its warnings can be
    // handed to the fixture's queue.
    OutgoingQueue outgoing(local.folder.folder(), &local.folder.namer());
    outgoing.Load();
    OutgoingForwarder forwarder(outgoing, nullptr);
    auto message = std::make_unique<cMessage>(outgoing.Folder(), &local.folder.namer());
    message->AppendText("Subject: refused\r\n\r\nhello\r\n");
    message->MakeDurable();
    message->state = 1;
    message->senderAddress = "anna@corp.example";
    message->recipients = {"nobody@example.org"};
    ASSERT_TRUE(outgoing.Accept(std::move(message), {}));
    withAuth();
    settings.port = provider.port();
    // Three forwarding runs, each refused. After the third the message is gone from the outgoing
    // queue and a warning is waiting for HandOverWarnings.
    for (int attempt = 0; attempt < 3; ++attempt) forwarder.ForwardOutgoing(settings, true);
    EXPECT_TRUE(provider.Messages().empty());
    EXPECT_FALSE(outgoing.HasOutgoing());
    // The warning moves into the local queue, and Deliver sends it to localServer, never to the
    // provider.
    outgoing.HandOverWarnings(local.queue);
    ASSERT_EQ(local.queue.size(), 1u);
    local.Deliver();
    const auto delivered = localServer.Messages();
    ASSERT_EQ(delivered.size(), 1u);
    // The warning goes only to the postmaster, and it carries both its own subject and the refused
    // message's header and body unchanged.
    EXPECT_THAT(delivered[0].rcptTos, ElementsAre(test::DeliveryFixture::kPostmaster));
    EXPECT_THAT(delivered[0].data, HasSubstr("Subject: Could not send attached message"));
    EXPECT_THAT(delivered[0].data, HasSubstr("Subject: refused\r\n\r\nhello\r\n"));
    EXPECT_TRUE(provider.Messages().empty()) << "the warning never goes to the provider";
}

INSTANTIATE_TEST_SUITE_P(
    All, ForwardRefusedByProvider,
    ::testing::Values(ProviderRefusal{"mail", {.refuseMail = {"anna@=550 5.7.1 sender not allowed"}}},
                      ProviderRefusal{"rcpt", {.refuseRcpt = {"nobody@=550 5.1.1 no such user"}}},
                      ProviderRefusal{"data", {.refuseData = {"hello=554 5.7.1 content refused"}}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace korvex
