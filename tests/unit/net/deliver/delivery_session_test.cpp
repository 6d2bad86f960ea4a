// The conversation with the local server, step by step, against a scripted
// server: what is sent and what becomes of the message for each reply.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "log/Catalogue.h"
#include "message/cMessage.h"
#include "net/deliver/DeliveryPlaceholders.h"
#include "support/DeliveryTestSupport.h"
#include "support/ScriptedPeer.h"

namespace korvex {
namespace {

using test::ScriptedPeer;
using P = ScriptedPeer;

// Gone means the message is in neither the queue nor badmail, Queued means one message remains,
// and Badmail means the queue is empty and badmail holds exactly its .eml file.
enum class Fate { Gone, Queued, Badmail };

// One scripted conversation and the expected outcome for the single message in the queue.
struct SessionCase {
    const char* name;
    ScriptedPeer::Script script;  // after greeting and EHLO (or its refusal and HELO)
    Text wantLog;                 // catalogue text expected in the log
    Fate fate;
    bool failed;                  // the pass ended with text 61
    // A greeting that does not start with 220 makes withOpening expect the client to close the
    // connection, with nothing else in the script.
    const char* greeting = "220 local ESMTP\r\n";
    // When set, EHLO is answered with 500 and HELO is expected, after which the case script takes
    // over.
    bool heloRefused = false;
};

// Builds the full server script: greeting, then either the expected close or the EHLO exchange,
// then the case's own steps.
ScriptedPeer::Script withOpening(const SessionCase& c) {
    ScriptedPeer::Script script{P::Send(c.greeting)};
    // rfind with position 0 tests only whether the greeting begins with "220".
    if (std::string(c.greeting).rfind("220", 0) != 0) {
        script.push_back(P::ExpectClose());
        return script;
    }
    script.push_back(P::Expect("EHLO korvex\\.test"));
    if (c.heloRefused) {
        // an old server: EHLO unknown, then the case refuses HELO too
        script.insert(script.end(), {P::Send("500 unrecognized command\r\n"), P::Expect("HELO korvex\\.test")});
    } else {
        // The plain 250 reply offers no extensions.
        script.push_back(P::Send("250 hello\r\n"));  // no PIPELINING: one command at a time
    }
    // Cases with a refused greeting return earlier, so their own script is never used;
    // GreetingRefused passes an empty one.
    script.insert(script.end(), c.script.begin(), c.script.end());
    return script;
}

// The script stops after the data terminator, so each case that uses it supplies its own reply to
// the message.
const ScriptedPeer::Script kAcceptAll = {
    P::Expect("MAIL FROM: <x@sender\\.example>"), P::Send("250 ok\r\n"),
    P::Expect("RCPT TO: <anna@firma\\.example>"), P::Send("250 ok\r\n"),
    P::Expect("DATA"), P::Send("354 go\r\n"), P::ReadUntil("\r\n.\r\n")};

// The script is taken by value and extended, so kAcceptAll itself stays unchanged for the next
// case.
ScriptedPeer::Script then(ScriptedPeer::Script script, std::initializer_list<ScriptedPeer::Step> more) {
    script.insert(script.end(), more.begin(), more.end());
    return script;
}

class Session : public ::testing::TestWithParam<SessionCase> {};

TEST_P(Session, HandlesTheReply) {
    const SessionCase& c = GetParam();
    ScriptedPeer::Options options;
    // Each scripted step waits up to 5 s for the client.
    options.stepTimeout = std::chrono::milliseconds(5000);
    ScriptedPeer peer({withOpening(c)}, options);
    test::DeliveryFixture f(static_cast<int>(peer.Port()));
    f.config.SMTP_Timeout = 5;
    // With this value the case SenderAddressRejectedAtRcptResetsAndFollowsErr2 is expected to end
    // in badmail.
    f.config.React_on_Exchange_Err2 = 2;
    // An empty Postmaster keeps warning mails out of the conversation, so the script sees only
    // this one message.
    f.config.Postmaster = "";  // no warning mails: one message, one conversation
    cMessage& message = f.Add(test::MailText("x@sender.example", "anna@firma.example", "s"));
    // The expected badmail name is the queue file's stem with ".eml", as the badmail test shows
    // for moved messages.
    const std::string eml = message.fileName.substr(0, message.fileName.size() - 4) + ".eml";

    const DeliveryReport report = f.Deliver();
    peer.Wait();

    // Any step the client did not match, such as a wrong command or an early close, shows up as a
    // peer failure.
    EXPECT_THAT(peer.Failures(), ::testing::IsEmpty());
    EXPECT_EQ(report.failed, c.failed);
    // The template is cut at its first '%', so only the fixed text before any placeholder is
    // searched for in the last 40 log lines; a template without '%' is searched whole, since find
    // then returns npos.
    const std::string text = CatalogueTemplate(c.wantLog);
    EXPECT_TRUE(test::LoggedRecently(text.substr(0, text.find('%')), 40)) << "text " << static_cast<int>(c.wantLog);
    switch (c.fate) {
        case Fate::Gone:
            EXPECT_TRUE(f.queue.empty());
            EXPECT_TRUE(f.FilesIn("badmail").empty());
            break;
        case Fate::Queued:
            EXPECT_EQ(f.queue.size(), 1u);
            break;
        case Fate::Badmail:
            EXPECT_TRUE(f.queue.empty());
            EXPECT_THAT(f.FilesIn("badmail"), ::testing::ElementsAre(eml));
            break;
    }
}

// Some cases end with Expect("QUIT") and no reply, so those pass whether or not the client waits
// for 221; each instance is named after its case.
INSTANTIATE_TEST_SUITE_P(
    All, Session,
    ::testing::Values(
        SessionCase{"Delivered", then(kAcceptAll, {P::Send("250 queued\r\n"), P::Expect("QUIT"), P::Send("221 bye\r\n")}),
                    Text::DeliveryFinished, Fate::Gone, false},
        SessionCase{"MultiLineFinalReplyIsReadWhole",
                    then(kAcceptAll, {P::Send("554-5.7.1 Your mail has been rejected because of spam\r\n554 see web\r\n"),
                                      P::Expect("QUIT"), P::Send("221 bye\r\n")}),
                    Text::MovedToBadmail, Fate::Badmail, false},
        SessionCase{"TemporaryStaysQueued",
                    then(kAcceptAll, {P::Send("451 4.7.1 Please try again later\r\n"), P::Expect("QUIT")}), Text::RetryNextCycle,
                    Fate::Queued, false},
        SessionCase{"SenderRefusedAfterDataIsDropped",
                    then(kAcceptAll, {P::Send("554 5.1.0 Sender rejected\r\n"), P::Expect("QUIT")}), Text::SenderRefusedDropped,
                    Fate::Gone, false},
        SessionCase{"UnknownFinalReplyKeepsTheMessageAndTheConnection",
                    then(kAcceptAll, {P::Send("554 Transaction failed\r\n"), P::Expect("QUIT"), P::Send("221 bye\r\n")}),
                    Text::RetryNextCycle, Fate::Queued, false},
        SessionCase{"DataRefusedIsResetAndKept",
                    {P::Expect("MAIL FROM: .*"), P::Send("250 ok\r\n"), P::Expect("RCPT TO: .*"), P::Send("250 ok\r\n"),
                     P::Expect("DATA"), P::Send("503 no valid recipients\r\n"), P::Expect("RSET"), P::Send("250 ok\r\n"),
                     P::Expect("QUIT")},
                    Text::DataRefused, Fate::Queued, false},
        SessionCase{"DataDeferredIsResetAndKept",
                    {P::Expect("MAIL FROM: .*"), P::Send("250 ok\r\n"), P::Expect("RCPT TO: .*"), P::Send("250 ok\r\n"),
                     P::Expect("DATA"), P::Send("451 4.3.0 busy\r\n"), P::Expect("RSET"), P::Send("250 ok\r\n"),
                     P::Expect("QUIT")},
                    Text::RetryNextCycle, Fate::Queued, false},
        SessionCase{"SenderDeferredIsKeptWithoutThePlaceholder",
                    {P::Expect("MAIL FROM: <x@sender\\.example>"), P::Send("452 4.3.1 Insufficient storage\r\n"),
                     P::Expect("QUIT")},
                    Text::RetryNextCycle, Fate::Queued, false},
        SessionCase{"RecipientDeferredLooksUnknownButIsKept",
                    {P::Expect("MAIL FROM: .*"), P::Send("250 ok\r\n"), P::Expect("RCPT TO: .*"),
                     P::Send("450 4.2.1 anna is temporarily unavailable, try later\r\n"), P::Expect("RSET"),
                     P::Send("250 ok\r\n"), P::Expect("QUIT")},
                    Text::RetryNextCycle, Fate::Queued, false},
        SessionCase{"PolicyRefusedSenderGoesToBadmailWithoutASecondTry",
                    {P::Expect("MAIL FROM: <x@sender\\.example>"), P::Send("553 sender not allowed\r\n"),
                     P::Expect("QUIT"), P::Send("221 bye\r\n")},
                    Text::MailFromRefused, Fate::Badmail, false},
        SessionCase{"OtherSenderRefusalRetriesWithThePlaceholder",
                    {P::Expect("MAIL FROM: <x@sender\\.example>"), P::Send("550 5.1.8 Domain of sender unknown\r\n"),
                     P::Expect("MAIL FROM: <unknown-sender@unknown>"), P::Send("250 ok\r\n"),
                     P::Expect("RCPT TO: <anna@firma\\.example>"), P::Send("250 ok\r\n"), P::Expect("DATA"),
                     P::Send("354 go\r\n"), P::ReadUntil("\r\n.\r\n"), P::Send("250 queued\r\n"), P::Expect("QUIT")},
                    Text::MailFromRefused, Fate::Gone, false},
        SessionCase{"SecondSenderRefusalGoesToBadmail",
                    {P::Expect("MAIL FROM: .*"), P::Send("550 no\r\n"), P::Expect("MAIL FROM: <unknown-sender@unknown>"),
                     P::Send("550 still no\r\n"), P::Expect("QUIT")},
                    Text::MovedToBadmail, Fate::Badmail, false},
        SessionCase{"SenderAddressRejectedAtRcptResetsAndFollowsErr2",
                    {P::Expect("MAIL FROM: .*"), P::Send("250 ok\r\n"), P::Expect("RCPT TO: .*"),
                     P::Send("554 5.7.1 <x@sender.example>: Sender address rejected: Access denied\r\n"),
                     P::Expect("RSET"), P::Send("250 ok\r\n"), P::Expect("QUIT")},
                    Text::SenderRefusedDropped, Fate::Badmail, false},
        SessionCase{"UnknownRecipientIsLoggedAsUnknown",
                    {P::Expect("MAIL FROM: .*"), P::Send("250 ok\r\n"), P::Expect("RCPT TO: .*"),
                     P::Send("550 5.1.1 User unknown\r\n"), P::Expect("RSET"), P::Send("250 ok\r\n"), P::Expect("QUIT")},
                    Text::RecipientUnknown, Fate::Queued, false},
        SessionCase{"HeloRefused", {P::Send("501 go away\r\n"), P::ExpectClose()}, Text::HeloRefused, Fate::Queued, true,
                    "220 local ESMTP\r\n", true},
        SessionCase{"GreetingRefused", {}, Text::LocalServerNoAnswer, Fate::Queued, true, "554 no service\r\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// With no server configured, no connection is tried, so the port passed to the fixture is never
// used.
TEST(SessionSetup, NoServerConfiguredIsReported) {
    test::DeliveryFixture f(25);
    f.config.SMTP_Server = "";
    f.Add(test::MailText("x@sender.example", "anna@firma.example", "s"));
    const DeliveryReport report = f.Deliver();
    EXPECT_TRUE(report.failed);
    EXPECT_EQ(f.queue.size(), 1u);
    // The failure is logged as the DeliveryFailed text followed by the NoLocalServer text, and the
    // message stays queued.
    EXPECT_TRUE(test::LoggedRecently(CatalogueText(Text::DeliveryFailed) + " " + CatalogueText(Text::NoLocalServer), 5));
}

TEST(SessionSetup, UnusableSourceAddressFallsBackToAnyAddress) {
    // A full accepting conversation, so only the source address decides whether delivery succeeds.
    ScriptedPeer peer(then({P::Send("220 hi\r\n"), P::Expect("EHLO .*"), P::Send("250 hi\r\n")},
                           {P::Expect("MAIL FROM: .*"), P::Send("250 ok\r\n"), P::Expect("RCPT TO: .*"),
                            P::Send("250 ok\r\n"), P::Expect("DATA"), P::Send("354 go\r\n"), P::ReadUntil("\r\n.\r\n"),
                            P::Send("250 queued\r\n"), P::Expect("QUIT"), P::Send("221 bye\r\n")}));
    test::DeliveryFixture f(static_cast<int>(peer.Port()));
    f.config.Internal_source_IP = "192.0.2.77";  // documentation range: never an address of this machine
    f.Add(test::MailText("x@sender.example", "anna@firma.example", "s"));
    const DeliveryReport report = f.Deliver();
    peer.Wait();
    EXPECT_THAT(peer.Failures(), ::testing::IsEmpty());
    EXPECT_EQ(report.delivered, 1);
    // The log names both the configured address and the fallback 0.0.0.0.
    EXPECT_TRUE(test::LoggedRecently(CatalogueText(Text::SourceAddressUnusable, "192.0.2.77", "0.0.0.0"), 20));
}

TEST(SessionSetup, OutgoingAndDeletedMessagesAreNotOffered) {
    // A message in state 1 and one marked for deletion are both skipped, so no pass starts and
    // both remain queued.
    test::DeliveryFixture f(1);  // nothing listens there: a connection attempt would fail the pass
    f.Add(test::MailText("x@sender.example", "anna@firma.example", "out")).state = 1;
    f.Add(test::MailText("x@sender.example", "anna@firma.example", "del")).deleteFlag = true;
    const DeliveryReport report = f.Deliver();
    EXPECT_EQ(report.passes, 0);
    EXPECT_EQ(f.queue.size(), 2u);
}

}  // namespace
}  // namespace korvex
