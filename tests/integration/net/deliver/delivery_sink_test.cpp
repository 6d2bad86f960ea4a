// The delivery against a real SMTP server on loopback (tests/support/smtp_sink.py).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "log/Catalogue.h"
#include "message/cMessage.h"
#include "message/queue/MemoryFiles.h"
#include "net/deliver/DeliveryPlaceholders.h"
#include "support/DeliveryTestSupport.h"
#include "support/SmtpSinkProcess.h"

namespace korvex {
namespace {

namespace fs = std::filesystem;
using test::DeliveryFixture;
using test::MailText;
using test::SinkMessage;
using test::SinkOptions;
using test::SmtpSinkProcess;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// A sink and a program folder wired to it.
struct SinkSetup {
    explicit SinkSetup(const SinkOptions& options = {}) : sink(options), f(sink.port()) {}
    std::vector<SinkMessage> Messages() const { return sink.Messages(); }
    SmtpSinkProcess sink;
    DeliveryFixture f;
};

bool Logged(Text id) { return test::LoggedRecently(CatalogueText(id), 200); }

std::string Subject(const SinkMessage& m) {
    const size_t at = m.data.find("Subject: ");
    return at == std::string::npos ? "" : m.data.substr(at + 9, m.data.find("\r\n", at) - at - 9);
}

TEST(DeliveryToSink, LocalCandidatesOnlyAndForeignMailToThePostmaster) {
    SinkSetup s;
    cMessage& mixed = s.f.Add(MailText("Sender <x@sender.example>", "anna@firma.example, bob@other.example", "mixed"));
    const std::string mixedPath = mixed.FilePath();
    s.f.Add(MailText("x@sender.example", "eve@firma.example.evil.test", "prefix domain"));
    s.f.Add(MailText("x@sender.example", "a@other.example, b@third.example", "all foreign"));

    const DeliveryReport report = s.f.Deliver();

    EXPECT_EQ(report.delivered, 3);
    EXPECT_THAT(s.f.queue, IsEmpty());
    EXPECT_FALSE(fs::exists(mixedPath));
    const auto got = s.Messages();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].mailFrom, "x@sender.example");
    EXPECT_THAT(got[0].rcptTos, ElementsAre("anna@firma.example"));
    EXPECT_THAT(got[1].rcptTos, ElementsAre(DeliveryFixture::kPostmaster));
    EXPECT_THAT(got[2].rcptTos, ElementsAre(DeliveryFixture::kPostmaster));
    EXPECT_TRUE(Logged(Text::NoLocalRecipients));
    // One statistics line per delivered message after the column line.
    const std::string stats = test::ReadFileText(fs::path(s.f.folder.folder()) / "mailstats.csv");
    EXPECT_EQ(std::count(stats.begin(), stats.end(), '\n'), 4) << stats;
    EXPECT_THAT(stats, HasSubstr("\"anna@firma.example\""));
}

// Each delivery is remembered on disk before its file goes (in the list's
// journal); at the end of the run the list is whole and the journal gone.
TEST(DeliveryToSink, DeliveredMessagesAreRememberedInTheWholeListAtTheEnd) {
    SinkSetup s;
    for (int i = 0; i < 3; ++i)
        s.f.Add(MailText("x@sender.example", "anna@firma.example", "n" + std::to_string(i),
                         "<id" + std::to_string(i) + "@sender.example>"));
    EXPECT_EQ(s.f.Deliver().delivered, 3);
    std::vector<cMessage_Sent> remembered;
    LoadMessageIds(remembered, s.f.folder.folder());
    ASSERT_EQ(remembered.size(), 3u);
    EXPECT_THAT(remembered[2].messageIdentity, HasSubstr("<id2@sender.example>"));
    EXPECT_EQ(remembered[2].recipient, "anna@firma.example");
    EXPECT_FALSE(fs::exists(fs::path(s.f.folder.folder()) / "msgids.jnl"));
}

TEST(DeliveryToSink, TheFiftyFirstMessageGoesOverANewConnection) {
    SinkSetup s;
    for (int i = 0; i < 51; ++i) s.f.Add(MailText("x@sender.example", "anna@firma.example", "n" + std::to_string(i)));
    const DeliveryReport report = s.f.Deliver();
    EXPECT_EQ(report.passes, 2);
    EXPECT_EQ(report.delivered, 51);
    EXPECT_EQ(s.f.protocol.Count("> EHLO"), 2u);
    EXPECT_EQ(s.f.protocol.Count("> QUIT"), 2u);
    const auto got = s.Messages();
    ASSERT_EQ(got.size(), 51u);
    EXPECT_EQ(Subject(got[50]), "n50");
}

TEST(DeliveryToSink, TooLargeGoesToToolargeAndThePostmasterIsToldInTheSameCycle) {
    SinkOptions options;
    options.refuseData = {"BIGBODY=552 5.3.4 Message size exceeds fixed limit"};
    SinkSetup s(options);
    s.f.config.VENTARO_enable = true;
    s.f.config.VENTARO_enable_Export = true;
    cMessage& big = s.f.Add(MailText("x@sender.example", "anna@firma.example", "big", "", "BIGBODY"));
    const std::string eml = big.fileName.substr(0, big.fileName.size() - 4) + ".eml";

    const DeliveryReport report = s.f.Deliver();

    EXPECT_EQ(report.passes, 2);
    EXPECT_THAT(s.f.FilesIn("toolarge"), ElementsAre(eml));
    EXPECT_THAT(s.f.FilesIn("export"), ElementsAre(eml));
    const std::string moved = test::ReadFileText(fs::path(s.f.folder.folder()) / "toolarge" / eml);
    EXPECT_THAT(moved, HasSubstr("X-IC-TransferState: 2,552 5.3.4"));
    EXPECT_THAT(moved, HasSubstr("BIGBODY"));
    EXPECT_TRUE(test::LoggedRecently("FEHLER: Message ist als zu lang", 200));
    EXPECT_THAT(s.f.queue, IsEmpty());
    const auto got = s.Messages();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_THAT(got[0].rcptTos, ElementsAre(DeliveryFixture::kPostmaster));
    EXPECT_EQ(Subject(got[0]), "WARNING: Korvex moved large incoming email to TOOLARGE folder [Server: testhost]");
    EXPECT_THAT(got[0].data, HasSubstr("Korvex moved the email file " + s.f.folder.folder() + "/toolarge/" + eml +
                                       " into the Korvex\\TOOLARGE folder.\r\n"));
}

// A content refusal that lets the rerouted copy (which carries the target
// header) through, so that the reroute can be seen arriving.
SinkOptions spamRefusal() {
    SinkOptions options;
    options.refuseData = {"^(?!.*X-KORVEX-TARGETADDRESS).*SPAMBODY=554 5.7.1 Message rejected as spam"};
    return options;
}

class SpamReaction : public ::testing::TestWithParam<uint32_t> {};

TEST_P(SpamReaction, FollowsReactOnExchangeErr2) {
    SinkSetup s(spamRefusal());
    s.f.config.React_on_Exchange_Err2 = GetParam();
    s.f.config.inform_postmaster_badmail = true;
    cMessage& spam = s.f.Add(MailText("x@sender.example", "anna@firma.example", "offer", "", "SPAMBODY"));
    const std::string path = spam.FilePath();
    const std::string eml = spam.fileName.substr(0, spam.fileName.size() - 4) + ".eml";

    s.f.Deliver();
    const auto got = s.Messages();

    switch (GetParam()) {
        case 0:  // stays queued with its file
            EXPECT_EQ(s.f.queue.size(), 1u);
            EXPECT_TRUE(fs::exists(path));
            EXPECT_THAT(got, IsEmpty());
            EXPECT_TRUE(Logged(Text::RetryNextCycle));
            break;
        case 1:  // deleted without delivery
            EXPECT_THAT(s.f.queue, IsEmpty());
            EXPECT_FALSE(fs::exists(path));
            EXPECT_THAT(got, IsEmpty());
            EXPECT_THAT(s.f.FilesIn("badmail"), IsEmpty());
            break;
        case 2:  // badmail and the spam notice with the server's reply
            EXPECT_THAT(s.f.queue, IsEmpty());
            EXPECT_THAT(s.f.FilesIn("badmail"), ElementsAre(eml));
            ASSERT_EQ(got.size(), 1u);
            EXPECT_THAT(got[0].rcptTos, ElementsAre(DeliveryFixture::kPostmaster));
            EXPECT_THAT(got[0].data, HasSubstr("Exchange error message was: 554 5.7.1 Message rejected as spam\r\n"));
            break;
        case 3:  // delivered to the reroute address instead
            EXPECT_THAT(s.f.queue, IsEmpty());
            ASSERT_EQ(got.size(), 1u);
            EXPECT_THAT(got[0].rcptTos, ElementsAre(DeliveryFixture::kPostmaster));
            EXPECT_THAT(got[0].data, HasSubstr("X-KORVEX-TARGETADDRESS: postmaster@firma.example\r\n"));
            EXPECT_THAT(got[0].data, HasSubstr("SPAMBODY"));
            break;
    }
}

INSTANTIATE_TEST_SUITE_P(Values, SpamReaction, ::testing::Values(0u, 1u, 2u, 3u));

TEST(DeliveryToSink, RefusedRecipientsStayQueuedWithErr1ZeroAndAreTriedAgainNextCycle) {
    SinkOptions options;
    options.refuseRcpt = {"^anna@=550 5.1.1 <anna@firma.example>: User unknown"};
    SinkSetup s(options);
    s.f.config.React_on_Exchange_Err1 = 0;
    cMessage& message = s.f.Add(MailText("x@sender.example", "anna@firma.example", "hello"));
    const std::string path = message.FilePath();

    s.f.Deliver();
    EXPECT_EQ(s.f.queue.size(), 1u);
    EXPECT_TRUE(fs::exists(path));
    EXPECT_TRUE(Logged(Text::NoRecipientAccepted));
    EXPECT_EQ(s.f.protocol.Count("> RSET"), 1u);

    s.f.Deliver();  // the next cycle
    EXPECT_EQ(s.f.queue.size(), 1u);
    EXPECT_EQ(s.f.protocol.Count("> RCPT TO: <anna@firma.example>"), 2u);
    EXPECT_THAT(s.Messages(), IsEmpty());
}

class NoSender : public ::testing::TestWithParam<uint32_t> {};

TEST_P(NoSender, FollowsReactOnExchangeErr3) {
    SinkSetup s;
    s.f.config.React_on_Exchange_Err3 = GetParam();
    s.f.config.inform_postmaster_nosender = true;
    cMessage& message = s.f.Add(MailText("Mailer Daemon", "anna@firma.example", "no sender"));
    ASSERT_EQ(message.senderAddress, "");
    const std::string eml = message.fileName.substr(0, message.fileName.size() - 4) + ".eml";

    s.f.Deliver();
    const auto got = s.Messages();
    EXPECT_THAT(s.f.queue, IsEmpty());
    EXPECT_TRUE(Logged(Text::NoSender));
    switch (GetParam()) {
        case 0:
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(got[0].mailFrom, kNoSenderPlaceholder);
            EXPECT_THAT(got[0].data, HasSubstr(std::string("From: ") + kNoSenderPlaceholder + "\r\n"));
            EXPECT_THAT(got[0].data, HasSubstr("X-Original-From: Mailer Daemon\r\n"));
            EXPECT_TRUE(test::LoggedRecently(CatalogueText(Text::PlaceholderSender, kNoSenderPlaceholder), 200));
            break;
        case 1:
            EXPECT_THAT(got, IsEmpty());
            EXPECT_EQ(s.f.protocol.Count("> MAIL"), 0u);
            break;
        case 2:
            EXPECT_THAT(s.f.FilesIn("badmail"), ElementsAre(eml));
            ASSERT_EQ(got.size(), 1u);
            EXPECT_THAT(got[0].data, HasSubstr("because it specified no sender email address.\r\n"));
            break;
        default:
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(got[0].mailFrom, "");
            EXPECT_THAT(got[0].rcptTos, ElementsAre("anna@firma.example"));
            break;
    }
}

INSTANTIATE_TEST_SUITE_P(Values, NoSender, ::testing::Values(0u, 1u, 2u, 7u));

TEST(DeliveryToSink, ASecondCopyWithTheSameMessageIdWithinAnHourIsDropped) {
    SinkSetup s;
    const std::string text = MailText("x@sender.example", "anna@firma.example", "twice", "<abc@sender.example>");
    s.f.Add(text);
    s.f.Deliver();
    cMessage& copy = s.f.Add(text);
    const std::string copyPath = copy.FilePath();
    s.f.Deliver();

    EXPECT_EQ(s.Messages().size(), 1u);
    EXPECT_THAT(s.f.queue, IsEmpty());
    EXPECT_FALSE(fs::exists(copyPath));
    EXPECT_TRUE(test::LoggedRecently("gleiche Message ID [<abc@sender.example>] bereits an anna@firma.example", 200));

    // After an hour the same identity is delivered again.
    for (auto& entry : s.f.sent) entry.stored -= 3600;
    s.f.Add(text);
    s.f.Deliver();
    EXPECT_EQ(s.Messages().size(), 2u);
}

TEST(DeliveryToSink, AMissingMessageFileIsDroppedAndReported) {
    SinkSetup s;
    cMessage& gone = s.f.Add(MailText("x@sender.example", "anna@firma.example", "vanishes"));
    const std::string name = gone.fileName;
    fs::remove(gone.FilePath());
    s.f.Add(MailText("x@sender.example", "anna@firma.example", "stays"));

    const DeliveryReport report = s.f.Deliver();

    EXPECT_FALSE(report.failed);
    EXPECT_THAT(s.f.queue, IsEmpty());
    EXPECT_TRUE(test::LoggedRecently(CatalogueText(Text::MessageFileOpenFailed, name.c_str()), 200));
    const auto got = s.Messages();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(Subject(got[0]), "stays");
    EXPECT_EQ(Subject(got[1]), "WARNING: Korvex detected missing Message file [Server: testhost]");
    EXPECT_THAT(got[1].data, HasSubstr("From: Korvex software on testhost <postmaster@firma.example>\r\n"));
    EXPECT_THAT(got[1].data, HasSubstr("While downloading an email to the message file " + name + "\r\n"));
}

TEST(DeliveryToSink, UnreachableServerKeepsEverythingQueued) {
    int port = 0;
    {
        SmtpSinkProcess gone;
        port = gone.port();
    }
    DeliveryFixture f(port);
    f.config.SMTP_Timeout = 3;
    f.Add(MailText("x@sender.example", "anna@firma.example", "later"));
    const DeliveryReport report = f.Deliver();
    EXPECT_TRUE(report.failed);
    EXPECT_EQ(f.queue.size(), 1u);
    EXPECT_TRUE(test::LoggedRecently(CatalogueText(Text::DeliveryFailed), 20));
}

}  // namespace
}  // namespace korvex
