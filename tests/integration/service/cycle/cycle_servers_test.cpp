// Whole processing cycles against the test Dovecot and a private SMTP sink as
// the local server: which mail reaches whom, and what stays queued.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "log/Catalogue.h"
#include "log/LogWriter.h"
#include "support/CycleTestSupport.h"
#include "support/DownloadTestSupport.h"

namespace korvex {
namespace {

using test::CycleBench;
using test::CycleMail;
using test::MailboxProtocol;
using test::MessagesOnServer;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// The two accounts the fixture leases and empties before each test; most tests fetch alice over
// POP3 and bob over IMAPS.
constexpr const char* kPopUser = "alice";
constexpr const char* kImapUser = "bob";
// A copy of the bench's postmaster address, so manifest rows can name it as the expected recipient
// of mail that is rerouted or has no local recipient.
const std::string kPostmaster = CycleBench::kPostmaster;

// Detaches the log viewer hook also when an assertion leaves the test early:
// it refers to the test's locals.
struct ViewerHookReset {
    // The hook lambda captures references to the test's locals, so the fanout must be cleared on
    // every way out of the test, including an ASSERT that returns early.
    ~ViewerHookReset() { Log().SetViewerFanout(nullptr); }
};

// Each test gets both mailboxes leased and emptied, and a new CycleBench that is built only after
// the mailboxes are empty.
class CycleAgainstServers : public test::TestServersTest {
protected:
    void SetUp() override {
        test::TestServersTest::SetUp();
        // When the servers are absent or the base SetUp failed, the leases and the bench stay
        // null; gtest then does not run the test body.
        if (IsSkipped() || HasFatalFailure()) return;
        popLease = std::make_unique<test::MailboxLease>(kPopUser);
        imapLease = std::make_unique<test::MailboxLease>(kImapUser);
        test::ClearMailbox(Env(), kPopUser);
        test::ClearMailbox(Env(), kImapUser);
        bench = std::make_unique<CycleBench>();
    }
    // The bench is destroyed here, before the leases, which are members and are released only when
    // the fixture itself is destroyed.
    void TearDown() override { bench.reset(); }

    // Every written mail reached the local server once, for exactly the
    // recipients its row expects, with its own text.
    void expectDeliveredAsExpected(const std::vector<test::WrittenMail>& written,
                                   const std::vector<test::SinkMessage>& got) {
        // The size check comes first so that an extra delivery fails the test even when every
        // written mail is found exactly once.
        EXPECT_EQ(got.size(), written.size());
        for (const auto& w : written) {
            SCOPED_TRACE(w.manifest.subject + " envelope " + w.mail.envelopeTo);
            // The whole header line, with its CRLF, is matched so that one Message-ID that is a
            // prefix of another cannot match both.
            const std::string idLine = "Message-ID: " + w.manifest.messageId + "\r\n";
            // An ASSERT in this void helper leaves only the helper, so the dereference below runs
            // only when exactly one match exists.
            ASSERT_EQ(test::CountDelivered(got, idLine), 1u);
            const test::SinkMessage& m = *test::FindDelivered(got, idLine);
            // ElementsAreArray checks both the order and the count of the recipients, not just
            // membership.
            EXPECT_THAT(m.rcptTos, ElementsAreArray(w.mail.expected));
            // Every written mail is expected to arrive with this envelope sender.
            EXPECT_EQ(m.mailFrom, "sender@sender.example");
            EXPECT_THAT(m.data, HasSubstr("Subject: " + w.manifest.subject + "\r\n"));
        }
    }

    std::unique_ptr<test::MailboxLease> popLease;
    std::unique_ptr<test::MailboxLease> imapLease;
    std::unique_ptr<CycleBench> bench;
};

TEST_F(CycleAgainstServers, OneCycleOverPop3AndImapsDeliversEveryMailToTheRecipientsItsRowExpects) {
    test::SinkOptions options;
    // The sink refuses at RCPT any address that starts with "nobody@", giving the reply after the
    // '='.
    options.refuseRcpt = {"^nobody@=550 5.1.1 User unknown"};  // a local server knows its users
    test::SmtpSinkProcess sink(options);
    bench->AddAccount(kPopUser, MailboxProtocol::Pop3);
    bench->AddAccount(kImapUser, MailboxProtocol::Imaps);
    bench->UseLocalServer("127.0.0.1", sink.port());
    // The manifest of this test: per mail the envelope as the provider wrote
    // it and the local recipients the local server must be asked for.
    const std::vector<CycleMail> mails = {
        {kPopUser, "", "anna@corp.example", "", {"anna@corp.example"}},
        {kPopUser, "X-Envelope-To", "Ben@Corp.Example", "", {"ben@corp.example"}},
        {kPopUser, "", "anna@corp.example, eve@foreign.example", "list@foreign.example", {"anna@corp.example"}},
        {kPopUser, "", "someone@foreign.example", "", {kPostmaster}},
        // refused by the local server: rerouted to the postmaster in the same cycle
        {kPopUser, "", "nobody@corp.example", "", {kPostmaster}},
        {kImapUser, "X-Original-To", "carl@corp.example", "", {"carl@corp.example"}},
        {kImapUser, "X-Original-To", "carl@corp.example, dora@corp.example", "team@foreign.example",
         {"carl@corp.example", "dora@corp.example"}},
        {kImapUser, "", "eve@corp.example.evil.test", "", {kPostmaster}},
    };
    // Write puts the rows onto the servers and returns each row's manifest (subject, Message-ID),
    // which is used later to find the delivered copy.
    const auto written = bench->Write(mails);
    ASSERT_TRUE(bench->Start());

    // Argument 0 runs a full cycle, download and then delivery; argument 1 (used below) delivers
    // only what is queued.
    bench->Cycle(0);

    expectDeliveredAsExpected(written, sink.Messages());
    EXPECT_EQ(MessagesOnServer(kPopUser), 0u);
    EXPECT_EQ(MessagesOnServer(kImapUser), 0u);
    EXPECT_EQ(bench->QueuedOnDisk(), 0u);
    EXPECT_THAT(bench->MessageFiles(), IsEmpty()) << "delivered mail leaves no file behind";
    const std::string log = bench->LogText();
    EXPECT_EQ(test::CountOf(log, CatalogueTemplate(Text::NoLocalRecipients)), 2u) << log;
    // dora is the second local address in the X-Original-To list, so forwarding to her shows that
    // multi-recipient envelopes are split.
    EXPECT_THAT(log, HasSubstr(CatalogueText(Text::ForwardedTo, "dora@corp.example")));
    // The refusal is logged with both the address and the local server's reply text.
    EXPECT_THAT(log, HasSubstr(CatalogueText(Text::RecipientUnknown, "nobody@corp.example", "550 5.1.1 User unknown")));
    EXPECT_THAT(log, Not(HasSubstr(CatalogueTemplate(Text::DownloadFailed)))) << "no download failed";
}

TEST_F(CycleAgainstServers, AnAccountWithDivisorThreeIsFetchedInCyclesZeroThreeAndSix) {
    test::SmtpSinkProcess sink;
    // The third argument is the divisor. With divisor 1 alice's mailbox is fetched in every cycle.
    bench->AddAccount(kPopUser, MailboxProtocol::Pop3, 1);
    bench->AddAccount(kImapUser, MailboxProtocol::Imaps, 3);
    bench->UseLocalServer("127.0.0.1", sink.port());
    ASSERT_TRUE(bench->Start());

    std::vector<uint32_t> counters;
    std::vector<size_t> leftOnImap;
    std::vector<size_t> leftOnPop;
    size_t written = 0;
    for (int cycle = 0; cycle <= 6; ++cycle) {
        // Before each cycle, one mail is added to each mailbox. The expected lists are empty
        // because only counts matter here.
        bench->Write({{kPopUser, "", "anna@corp.example", "", {}}, {kImapUser, "", "carl@corp.example", "", {}}});
        written += 2;
        bench->Cycle(0);
        // The counter is read after each cycle and must equal that cycle's index, starting from 0.
        counters.push_back(bench->app->cycleCounter);
        leftOnImap.push_back(MessagesOnServer(kImapUser));
        leftOnPop.push_back(MessagesOnServer(kPopUser));
    }

    EXPECT_EQ(counters, (std::vector<uint32_t>{0, 1, 2, 3, 4, 5, 6}));
    // One mail is added before every cycle; the divisor-3 mailbox is emptied
    // only in cycles 0, 3 and 6.
    EXPECT_EQ(leftOnImap, (std::vector<size_t>{0, 1, 2, 0, 1, 2, 0}));
    EXPECT_EQ(leftOnPop, (std::vector<size_t>(7, 0)));
    // All 14 mails arrive: the mails left on the IMAP server are picked up in the next divisor
    // cycle, and cycle 6 fetches the last ones.
    EXPECT_EQ(sink.Messages().size(), written);
}

TEST_F(CycleAgainstServers, TheVoidLocalServerLogsTheRecipientsAndDropsTheMail) {
    test::SmtpSinkProcess sink;  // listening, but must not be asked
    bench->AddAccount(kPopUser, MailboxProtocol::Pop3);
    // The host "void" makes the service drop mail instead of delivering it. The listening sink
    // only serves to catch an unwanted connection.
    bench->UseLocalServer("void", sink.port());
    bench->Write({{kPopUser, "", "anna@corp.example", "", {}}, {kPopUser, "", "someone@foreign.example", "", {}}});
    ASSERT_TRUE(bench->Start());

    bench->Cycle(0);

    const std::string log = bench->LogText();
    EXPECT_THAT(log, HasSubstr("Exchange is VOID - dropping all downloaded messages"));
    EXPECT_THAT(log, HasSubstr(CatalogueText(Text::MailFrom, "sender@sender.example")));
    EXPECT_THAT(log, HasSubstr(CatalogueText(Text::ForwardedTo, "anna@corp.example")));
    // anna's mail is logged as forwarded, so only the foreign-only mail counts here.
    EXPECT_EQ(test::CountOf(log, CatalogueTemplate(Text::NoLocalRecipients)), 1u) << "the foreign-only mail";
    EXPECT_THAT(sink.Messages(), IsEmpty());
    EXPECT_EQ(MessagesOnServer(kPopUser), 0u);
    EXPECT_EQ(bench->QueuedOnDisk(), 0u);
    EXPECT_THAT(bench->MessageFiles(), IsEmpty()) << "dropped mail loses its file";
}

TEST_F(CycleAgainstServers, ALocalServerThatIsDownKeepsEverythingQueuedForTheNextCycle) {
    bench->AddAccount(kPopUser, MailboxProtocol::Pop3);
    // Nothing listens on this port, so every delivery attempt fails to connect.
    bench->UseLocalServer("127.0.0.1", test::UnusedLoopbackPort());
    const auto written = bench->Write({{kPopUser, "", "anna@corp.example", "", {"anna@corp.example"}},
                                       {kPopUser, "", "someone@foreign.example", "", {kPostmaster}}});
    ASSERT_TRUE(bench->Start());

    bench->Cycle(0);

    EXPECT_EQ(MessagesOnServer(kPopUser), 0u) << "downloaded all the same";
    // Both mails, including the one meant for the postmaster, stay queued, one file each.
    EXPECT_EQ(bench->QueuedOnDisk(), 2u);
    EXPECT_EQ(bench->MessageFiles().size(), 2u);
    EXPECT_THAT(bench->LogText(), HasSubstr(CatalogueTemplate(Text::DeliveryFailed)));

    test::SmtpSinkProcess sink;
    // The port is switched on the running app between cycles, so the next cycle reaches the new
    // sink.
    bench->app->SMTP_Port = static_cast<uint32_t>(sink.port());
    // The log offset marks where the second cycle begins, so the check below covers only that
    // cycle.
    const size_t mark = bench->LogSize();
    bench->Cycle(0);

    expectDeliveredAsExpected(written, sink.Messages());
    EXPECT_EQ(bench->QueuedOnDisk(), 0u);
    EXPECT_THAT(bench->MessageFiles(), IsEmpty());
    EXPECT_THAT(bench->LogText(mark), Not(HasSubstr(CatalogueTemplate(Text::DeliveryFailed))));
}

TEST_F(CycleAgainstServers, ArgumentOneDeliversTheQueueWithoutDownloading) {
    bench->AddAccount(kPopUser, MailboxProtocol::Pop3);
    bench->UseLocalServer("127.0.0.1", test::UnusedLoopbackPort());
    const auto queued = bench->Write({{kPopUser, "", "anna@corp.example", "", {"anna@corp.example"}}});
    ASSERT_TRUE(bench->Start());
    bench->Cycle(0);  // downloads; the local server is down, so it stays queued
    // The first mail is now queued on disk and no longer on the server.
    ASSERT_EQ(bench->QueuedOnDisk(), 1u);

    // This mail is only on the server; a delivery-only cycle must leave it there.
    const auto waiting = bench->Write({{kPopUser, "", "ben@corp.example", "", {"ben@corp.example"}}});
    test::SmtpSinkProcess sink;
    bench->app->SMTP_Port = static_cast<uint32_t>(sink.port());
    bench->Cycle(1);

    expectDeliveredAsExpected(queued, sink.Messages());
    EXPECT_EQ(MessagesOnServer(kPopUser), 1u) << "the new mail waits on the server";
    EXPECT_EQ(bench->QueuedOnDisk(), 0u);

    // A normal cycle now fetches and delivers the waiting mail, which brings the sink to 2
    // messages.
    bench->Cycle(0);
    const auto got = sink.Messages();
    EXPECT_EQ(got.size(), 2u);
    EXPECT_EQ(test::CountDelivered(got, waiting[0].manifest.messageId), 1u);
}

TEST_F(CycleAgainstServers, ASecondTriggerDuringACycleDoesNothing) {
    test::SmtpSinkProcess sink;
    bench->AddAccount(kPopUser, MailboxProtocol::Pop3);
    bench->UseLocalServer("127.0.0.1", sink.port());
    const auto written = bench->Write({{kPopUser, "", "anna@corp.example", "", {"anna@corp.example"}},
                                       {kPopUser, "", "ben@corp.example", "", {"ben@corp.example"}}});
    ASSERT_TRUE(bench->Start());
    // The log viewer hook runs in the service thread: a trigger from there
    // arrives in the middle of the cycle, after the download phase began.
    CKorvexSrvApp& app = *bench->app;
    // This is declared before the hook is set, so the hook is detached however the test ends.
    ViewerHookReset resetHook;
    bool fired = false;
    bool idleAfterSecondTrigger = true;
    uint32_t counterAfterSecondTrigger = 0;
    // The hook runs for every log line in the service thread. It fires once, on the first line
    // that says the mail fetch started, which is while the cycle is running.
    Log().SetViewerFanout([&](const std::string& line) {
        if (fired || line.find(CatalogueTemplate(Text::MailFetchStarted)) == std::string::npos) return;
        fired = true;
        // Both a full trigger and a delivery-only trigger arrive during the running cycle; neither
        // may start or queue another cycle.
        app.Trigger(0);
        app.Trigger(1);
        idleAfterSecondTrigger = app.cycleIdle;
        counterAfterSecondTrigger = app.cycleCounter;
    });

    bench->Cycle(0);

    ASSERT_TRUE(fired);
    EXPECT_FALSE(idleAfterSecondTrigger) << "the running cycle must stay the only one";
    // The counter is still 0 right after the triggers, and it stays 0 after Cycle returns, so no
    // second cycle ever ran.
    EXPECT_EQ(counterAfterSecondTrigger, 0u);
    EXPECT_EQ(app.cycleCounter, 0u);
    EXPECT_TRUE(app.cycleIdle);
    const std::string log = bench->LogText();
    // Exactly one start line and one finish line appear in the log.
    EXPECT_EQ(test::CountOf(log, CatalogueTemplate(Text::CycleStarting)), 1u) << log;
    EXPECT_EQ(test::CountOf(log, CatalogueTemplate(Text::CycleFinished)), 1u) << log;
    expectDeliveredAsExpected(written, sink.Messages());
}

// Advanced\Repair_Sender_Domain: a mailer of that domain that leaves empty
// lines between its headers gets them joined when the download hands the
// message over; mail from other senders keeps its bytes.
TEST_F(CycleAgainstServers, SenderDomainRepairJoinsTheHeadersOfThatSendersMailOnly) {
    test::SmtpSinkProcess sink;
    bench->AddAccount(kPopUser, MailboxProtocol::Pop3);
    bench->UseLocalServer("127.0.0.1", sink.port());
    // Only mail whose sender is in this domain is repaired.
    bench->app->Repair_Sender_Domain = "broken-mailer.example";
    // The blank line after MIME-Version would end the header block early, so Thread-Topic and
    // Thread-Index would be read as body.
    const std::string brokenHeaders = "MIME-Version: 1.0\r\n\r\nThread-Topic: t\r\nThread-Index: AcZ\r\n\r\nbody\r\n";
    const auto mail = [&](const std::string& sender, const std::string& id) {
        return "Return-Path: <" + sender + ">\r\nEnvelope-To: anna@corp.example\r\nFrom: " + sender +
               "\r\nTo: anna@corp.example\r\nSubject: repair test\r\nMessage-ID: " + id + "\r\n\r\n" +
               brokenHeaders;
    };
    // The raw files are placed on the server with PutMessage, not bench->Write, so the server
    // keeps the broken bytes exactly as written.
    test::TempFolder files;
    test::WriteFileText(files / "broken.eml", mail("x@broken-mailer.example", "<repair-1@broken-mailer.example>"));
    test::WriteFileText(files / "other.eml", mail("x@elsewhere.example", "<repair-2@elsewhere.example>"));
    test::PutMessage(Env(), kPopUser, (files / "broken.eml").string());
    test::PutMessage(Env(), kPopUser, (files / "other.eml").string());
    ASSERT_TRUE(bench->Start());

    bench->Cycle(0);

    const auto got = sink.Messages();
    ASSERT_EQ(got.size(), 2u) << bench->LogText();
    const auto* repaired = test::FindDelivered(got, "<repair-1@broken-mailer.example>");
    const auto* untouched = test::FindDelivered(got, "<repair-2@elsewhere.example>");
    ASSERT_NE(repaired, nullptr);
    ASSERT_NE(untouched, nullptr);
    // Trace: the blank line after Message-ID and the one after MIME-Version are removed, which
    // joins all three fields into the header block. The blank line before "body" stays as the
    // separator.
    EXPECT_THAT(repaired->data, HasSubstr("Message-ID: <repair-1@broken-mailer.example>\r\nMIME-Version: 1.0\r\n"
                                          "Thread-Topic: t\r\nThread-Index: AcZ\r\n\r\nbody\r\n"));
    // The other sender's mail still has the blank line right after Message-ID, byte for byte.
    EXPECT_THAT(untouched->data, HasSubstr("Message-ID: <repair-2@elsewhere.example>\r\n\r\n" + brokenHeaders));
}

}  // namespace
}  // namespace korvex
