// The spam check inside a real processing cycle: POP3 from the test Dovecot,
// blacklist answers from a DNS server on loopback, delivery to the sink.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/CycleTestSupport.h"
#include "support/DnsServerProcess.h"
#include "support/DownloadTestSupport.h"

namespace korvex {
namespace {

using test::CycleBench;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kUser = "alice";
constexpr const char* kOperator = "spam@corp.example";

// Each test puts its mails into kUser's mailbox, then starts the bench and runs one processing
// cycle.
class SpamInTheCycle : public test::MailboxCycleTest {
protected:
    SpamInTheCycle() : MailboxCycleTest(kUser) {}

    // A mail relayed through `relay`, put into the mailbox as it is.
    void putRelayedMail(const std::string& relay, const std::string& subject) {
        PutMail("Received: from relay.example (relay.example [" + relay + "]) by mx.provider.example\r\n"
                "Envelope-To: anna@corp.example\r\nFrom: someone@sender.example\r\nTo: anna@corp.example\r\n"
                "Subject: " + subject + "\r\nMessage-ID: <" + subject + "@sender.example>\r\n\r\nHello.\r\n");
    }
};

TEST_F(SpamInTheCycle, ThreeSpamMailsReachTheOperatorTaggedAndThreeCleanOnesTheirRecipient) {
    // broken.test answers as broken, so the check must log it as unusable (see the log line
    // expected below) and still go on to bl.test.
    test::DnsServerProcess dns({.listed = {"bl.test=198.51.100.20"}, .broken = {"broken.test"}});
    test::SmtpSinkProcess sink;
    bench->AddAccount(kUser, test::MailboxProtocol::Pop3);
    bench->UseLocalServer("127.0.0.1", sink.port());
    auto& app = *bench->app;
    app.Enable_Antispam = true;
    app.Antispam_Mode = 0;
    app.Spam_Operator = kOperator;
    app.SpamSubjectTag = "[SPAM]";
    // broken.test comes first, so a zone that cannot be tested must not stop the check before it
    // reaches bl.test.
    app.Spamservers = {{"broken.test"}, {"bl.test"}};
    app.DNSBL_Resolver = "127.0.0.1:" + std::to_string(dns.port());
    app.Blacklist[InSender] = {"bulk.example"};
    app.Blacklist[InSubject] = {"cheap pills"};

    auto fill = [&](const std::string& from, const std::string& subject) {
        test::FillMailbox(Env(), kUser,
                          {.sizeMix = "2000", .envelopeTo = "anna@corp.example", .from = from, .subjectPrefix = subject});
    };
    fill("offers@bulk.example", "Offer ");
    fill("friend@partner.example", "Cheap pills ");
    putRelayedMail("198.51.100.20", "listed-relay");
    fill("bernd@partner.example", "Meeting ");
    fill("clara@partner.example", "Minutes ");
    putRelayedMail("198.51.100.21", "clean-relay");
    ASSERT_TRUE(bench->Start());

    bench->Cycle(0);

    const auto got = sink.Messages();
    ASSERT_EQ(got.size(), 6u);
    size_t toOperator = 0;
    for (const auto& m : got) {
        // The subject tag alone decides which branch a mail is judged by; the recipient and header
        // checks then show it was handled consistently as spam or as clean.
        const bool spam = m.data.find("[SPAM]") != std::string::npos;
        SCOPED_TRACE(m.data.substr(0, 400));
        if (spam) {
            ++toOperator;
            EXPECT_THAT(m.rcptTos, ElementsAre(kOperator));
            EXPECT_THAT(m.data, HasSubstr("X-KORVEX-SPAMCHECK: "));
        } else {
            EXPECT_THAT(m.rcptTos, ElementsAre("anna@corp.example"));
            EXPECT_THAT(m.data, Not(HasSubstr("X-KORVEX-SPAMCHECK")));
        }
    }
    EXPECT_EQ(toOperator, 3u);
    const std::string log = bench->LogText();
    EXPECT_THAT(log, HasSubstr("Blacklist broken.test konnte nicht getestet werden und wird nicht benutzt."));
    EXPECT_THAT(log, HasSubstr("Spam (IP: 198.51.100.20) durch Liste bl.test entdeckt!"));
    // Each of the six mails gets exactly one verdict line: three spam, three not.
    EXPECT_EQ(test::CountOf(log, "-> Mail ist SPAM."), 3u) << log;
    EXPECT_EQ(test::CountOf(log, "-> kein SPAM."), 3u) << log;
}

}  // namespace
}  // namespace korvex
