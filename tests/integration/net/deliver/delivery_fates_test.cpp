// What becomes of a message over two delivery cycles when the local server
// (the sink, whose rules change between the cycles) refuses it at MAIL, RCPT
// or the end of DATA: delivered to whom, still queued, or in "badmail". A
// second message behind it is always delivered in the first cycle: one odd
// message never holds up the queue.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "log/Catalogue.h"
#include "message/cMessage.h"
#include "message/queue/MessageQueue.h"
#include "support/DeliveryTestSupport.h"
#include "support/SmtpSinkProcess.h"

namespace korvex {
namespace {

using test::DeliveryFixture;
using test::MailText;
using test::SmtpSinkProcess;

struct Fate {
    std::vector<std::string> deliveredTo;  // recipients the sink holds the message for, sorted
    bool queued;
    size_t badmail;                        // files in "badmail"
    size_t warnings;                       // warning mails the sink holds
};

struct FateCase {
    const char* name;
    const char* envelopeTo;
    std::vector<std::string> rules1;  // the sink's rules in cycle 1
    std::vector<std::string> rules2;  // and in cycle 2
    Fate after1;
    Fate after2;
    const char* wantLog1;             // a line of cycle 1 ("" = none checked)
    void (*setUp)(DeliveryFixture&, cMessage&) = nullptr;
};

const std::vector<std::string> kNone;
const char* const kSubjectM = "Subject: m\\r\\n";

void err1Badmail(DeliveryFixture& f, cMessage&) {
    f.config.React_on_Exchange_Err1 = 2;
    f.config.inform_postmaster_badmail = true;
}
void noPostmaster(DeliveryFixture& f, cMessage&) { f.config.Postmaster = ""; }
void refusedTwiceBefore(DeliveryFixture&, cMessage& m) { m.oddRefusals = 1; }
void queuedSixDaysAgo(DeliveryFixture& f, cMessage& m) { m.queuedSince = f.context.clock() - 6 * 86400; }

class DeliveryFates : public ::testing::TestWithParam<FateCase> {
protected:
    Fate fateOf(const SmtpSinkProcess& sink, DeliveryFixture& f, const std::string& fileName) {
        Fate fate{{}, false, f.FilesIn("badmail").size(), 0};
        for (const auto& m : sink.Messages()) {
            if (m.data.find("Subject: m\r\n") != std::string::npos)
                fate.deliveredTo.insert(fate.deliveredTo.end(), m.rcptTos.begin(), m.rcptTos.end());
            if (m.data.find("Subject: WARNING") != std::string::npos) ++fate.warnings;
        }
        std::sort(fate.deliveredTo.begin(), fate.deliveredTo.end());
        fate.queued = std::any_of(f.queue.begin(), f.queue.end(),
                                  [&](const auto& q) { return q->fileName == fileName; });
        return fate;
    }
};

void expectFate(const Fate& got, const Fate& want, const char* cycle) {
    EXPECT_EQ(got.deliveredTo, want.deliveredTo) << cycle;
    EXPECT_EQ(got.queued, want.queued) << cycle;
    EXPECT_EQ(got.badmail, want.badmail) << cycle;
    EXPECT_EQ(got.warnings, want.warnings) << cycle;
}

TEST_P(DeliveryFates, AfterEachCycle) {
    const FateCase& c = GetParam();
    SmtpSinkProcess sink;
    DeliveryFixture f(sink.port());
    cMessage& m = f.Add(MailText("x@sender.example", c.envelopeTo, "m", "<m@sender.example>"));
    const std::string fileName = m.fileName;
    f.Add(MailText("y@sender.example", "zoe@firma.example", "behind", "<b@sender.example>"));
    if (c.setUp) c.setUp(f, m);

    sink.SetRules(c.rules1);
    f.Deliver();
    expectFate(fateOf(sink, f, fileName), c.after1, "after cycle 1");
    if (*c.wantLog1) {
        EXPECT_TRUE(test::LoggedRecently(c.wantLog1, 200)) << c.wantLog1;
    }
    const auto stored = sink.Messages();
    const auto behind = std::count_if(stored.begin(), stored.end(), [](const auto& s) {
        return s.data.find("Subject: behind\r\n") != std::string::npos;
    });
    EXPECT_EQ(behind, 1) << "the message behind was held up";

    sink.SetRules(c.rules2);
    f.Deliver();
    expectFate(fateOf(sink, f, fileName), c.after2, "after cycle 2");
}

const std::string kMailBusy = "mail ^x@=452 4.3.1 Insufficient storage";
const std::string kBertLater = "rcpt ^bert@=451 4.3.0 Try again later";
const std::string kDataOdd = std::string("data ") + kSubjectM + "=554 5.6.0 Corrupt message";
const std::string kDataBusy = std::string("data ") + kSubjectM + "=452 4.3.1 Insufficient system storage";
const std::vector<std::string> kEveryoneUnknown = {"rcpt ^anna@=550 5.1.1 User unknown",
                                                   "rcpt ^postmaster@=550 5.1.1 User unknown"};
const std::vector<std::string> kA = {"anna@firma.example"};

INSTANTIATE_TEST_SUITE_P(
    All, DeliveryFates,
    ::testing::Values(
        FateCase{"MailFrom4xxKeepsItQueuedUntouched", "anna@firma.example", {kMailBusy}, kNone,
                 {{}, true, 0, 0}, {kA, false, 0, 0}, "-> wird im nächsten Zyklus erneut zugestellt."},
        FateCase{"Rcpt4xxDeliversToTheOthersAndLaterToTheDeferredOnly", "anna@firma.example, bert@firma.example",
                 {kBertLater}, kNone, {kA, true, 0, 0}, {{"anna@firma.example", "bert@firma.example"}, false, 0, 0},
                 "451 4.3.0 Try again later"},
        FateCase{"Final4xxWithoutRuleIsTemporary", "anna@firma.example", {kDataBusy}, kNone, {{}, true, 0, 0},
                 {kA, false, 0, 0}, "452 4.3.1 Insufficient system storage"},
        FateCase{"OddFinalReplyIsKeptAndCounted", "anna@firma.example", {kDataOdd}, {kDataOdd}, {{}, true, 0, 0},
                 {{}, true, 0, 0}, "554 5.6.0 Corrupt message"},
        FateCase{"OddFinalReplyGoesToBadmailAtTheLimit", "anna@firma.example", {kDataOdd}, {kDataOdd}, {{}, true, 0, 0},
                 {{}, false, 1, 1}, "554 5.6.0 Corrupt message", refusedTwiceBefore},
        FateCase{"NoRecipientAndNoPostmasterGoesToBadmail", "a@other.example", kNone, kNone, {{}, false, 1, 0},
                 {{}, false, 1, 0}, "has no local recipient and SMTP\\Postmaster is empty", noPostmaster},
        FateCase{"RefusedWarningGoesToBadmailOnceWithoutAnotherWarning", "anna@firma.example", kEveryoneUnknown,
                 kEveryoneUnknown, {{}, false, 2, 0}, {{}, false, 2, 0}, "without a further warning", err1Badmail},
        FateCase{"QueuedTooLongGoesToBadmailWithAWarning", "anna@firma.example", {kMailBusy}, kNone,
                 {{}, false, 1, 1}, {{}, false, 1, 1}, "Max_Queue_Days (5) reached", queuedSixDaysAgo}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DeliveryFatesOnDisk, NarrowedRecipientListSurvivesARestart) {
    SmtpSinkProcess sink;
    DeliveryFixture f(sink.port());
    f.Add(MailText("x@sender.example", "anna@firma.example, bert@firma.example", "m", "<n@sender.example>"));
    sink.SetRules({kBertLater});
    f.Deliver();

    MessageQueue reloaded;
    LoadQueue(reloaded, QueueLoadSettings{f.folder.folder(), &f.folder.namer()});
    ASSERT_EQ(reloaded.size(), 1u);
    EXPECT_THAT(reloaded.front()->pendingRecipients, ::testing::ElementsAre("bert@firma.example"));
}

}  // namespace
}  // namespace korvex
