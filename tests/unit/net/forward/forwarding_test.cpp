// The forwarding of outgoing mail against a scripted provider: what counts
// as a failed attempt, the order of the queue after a failure, no password
// over a clear connection, the warning mail after three failures and its way
// into the cycle's queue, the pause after a provider that is down.
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "message/cMessage.h"
#include "net/forward/OutgoingForwarder.h"
#include "net/forward/OutgoingQueue.h"
#include "support/ScriptedPeer.h"
#include "support/message_TestFolder.h"

namespace korvex {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using test::ScriptedPeer;
using P = ScriptedPeer;

class ForwardFixture : public ::testing::Test {
protected:
    // The forwarder reads the clock through the lambda, so tests move time by changing now. It
    // also relies on queue and now being declared before forwarder, which they are.
    ForwardFixture() : queue(folder.folder(), &folder.namer()), forwarder(queue, nullptr, [this] { return now; }) {
        queue.Load();
        settings.enabled = true;
        settings.server = "127.0.0.1";
        // Plain connections by default, so Greeting scripts need no STARTTLS.
        settings.tls = OutgoingTls::Never;
        settings.timeoutSeconds = 5;
        // The warning mail after repeated failures is addressed to this postmaster.
        settings.postmaster = "postmaster@corp.example";
        settings.heloName = "korvex.test";
    }
    // Creates a durable message in the queue folder with state 1 and queuedSince set to the
    // fixture clock. The reference is taken before the unique_ptr moves into the queue; tests
    // later compare it with queue entries by address.
    cMessage& Add(const std::string& sender, std::vector<std::string> recipients, const std::string& text) {
        auto message = std::make_unique<cMessage>(queue.Folder(), &folder.namer());
        message->AppendText(text);
        message->MakeDurable();
        message->state = 1;
        message->senderAddress = sender;
        message->recipients = std::move(recipients);
        message->queuedSince = now;
        cMessage& added = *message;
        EXPECT_TRUE(queue.Accept(std::move(message), {}));
        return added;
    }
    // The greeting and EHLO of a plain provider.
    static ScriptedPeer::Script Greeting(const std::string& extensions = "250 SIZE 1000000\r\n") {
        return {P::Send("220 provider ready\r\n"), P::Expect("EHLO korvex\\.test"),
                P::Send("250-provider\r\n" + extensions)};
    }

    test::MessageTestFolder folder;
    OutgoingQueue queue;
    std::time_t now = 1'800'000'000;
    OutgoingForwarder forwarder;
    ForwardSettings settings;
};

TEST_F(ForwardFixture, SentMessagesLeaveTheQueueWithTheirFiles) {
    cMessage& first = Add("a@corp.example", {"x@example.org", "y@example.org"}, "Subject: 1\r\n\r\none\r\n");
    // The path is kept before forwarding because a sent message leaves the queue together with its
    // file.
    const std::string path = first.FilePath();
    // An empty sender must become "MAIL FROM:<>". The body line ".two" must be sent dot-stuffed.
    Add("", {"z@example.org"}, "Subject: 2\r\n\r\n.two\r\n");
    auto script = Greeting();
    for (const auto& step : {P::Expect("MAIL FROM:<a@corp\\.example>"), P::Send("250 ok\r\n"),
                             P::Expect("RCPT TO:<x@example\\.org>"), P::Send("250 ok\r\n"),
                             P::Expect("RCPT TO:<y@example\\.org>"), P::Send("250 ok\r\n"), P::Expect("DATA"),
                             P::Send("354 go\r\n"), P::ReadUntil("\r\n.\r\n"), P::Send("250 queued\r\n"),
                             P::Expect("MAIL FROM:<>"), P::Send("250 ok\r\n"), P::Expect("RCPT TO:<z@example\\.org>"),
                             P::Send("250 ok\r\n"), P::Expect("DATA"), P::Send("354 go\r\n"),
                             P::ReadUntil("\r\n.\r\n"), P::Send("250 queued\r\n"), P::Expect("QUIT"),
                             P::Send("221 bye\r\n")})
        script.push_back(step);
    ScriptedPeer peer(script);
    settings.port = peer.Port();
    // false marks a call from outside the cycle. With waitUntilPop off here, that does not hold
    // the forwarding back.
    forwarder.ForwardOutgoing(settings, false);
    peer.Wait();
    EXPECT_THAT(peer.Failures(), IsEmpty());
    EXPECT_THAT(peer.ReceivedBytes(), HasSubstr("\r\n\r\n..two\r\n.\r\n"));  // stuffed on the wire
    EXPECT_TRUE(queue.Messages().empty());
    EXPECT_FALSE(std::filesystem::exists(path));
}

struct RefusalCase {
    const char* name;
    std::vector<ScriptedPeer::Step> provider;  // after EHLO
    int attempts;                              // of the refused message afterwards
    bool oldMessage = false;                   // queued longer than Max_Queue_Days
};

// A 5xx reply to MAIL, RCPT, DATA or the final dot counts one attempt. A 4xx counts nothing unless
// the message has waited too long. A lost connection counts nothing.
const RefusalCase kRefusals[] = {
    {"mail_5xx", {P::Expect("MAIL.*"), P::Send("550 sender refused\r\n")}, 1},
    {"rcpt_5xx", {P::Expect("MAIL.*"), P::Send("250 ok\r\n"), P::Expect("RCPT.*"), P::Send("550 no such user\r\n")}, 1},
    {"data_5xx",
     {P::Expect("MAIL.*"), P::Send("250 ok\r\n"), P::Expect("RCPT.*"), P::Send("250 ok\r\n"), P::Expect("DATA"),
      P::Send("554 no data\r\n")},
     1},
    {"final_5xx",
     {P::Expect("MAIL.*"), P::Send("250 ok\r\n"), P::Expect("RCPT.*"), P::Send("250 ok\r\n"), P::Expect("DATA"),
      P::Send("354 go\r\n"), P::ReadUntil("\r\n.\r\n"), P::Send("554 5.7.1 spam\r\n")},
     1},
    {"rcpt_4xx_counts_nothing",
     {P::Expect("MAIL.*"), P::Send("250 ok\r\n"), P::Expect("RCPT.*"), P::Send("451 greylisted\r\n")},
     0},
    {"rcpt_4xx_after_max_queue_days_counts",
     {P::Expect("MAIL.*"), P::Send("250 ok\r\n"), P::Expect("RCPT.*"), P::Send("451 greylisted\r\n")},
     1, true},
    {"connection_lost_counts_nothing", {P::Expect("MAIL.*"), P::Close()}, 0},
};

class ForwardRefusal : public ForwardFixture, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(ForwardRefusal, CountsTheAttemptAsTheReplyClassSaysAndMovesTheMessageLast) {
    const RefusalCase& c = GetParam();
    cMessage& refused = Add("a@corp.example", {"x@example.org"}, "one\r\n");
    // 6 * 86400 = 518400 s puts the message six days before the fixture clock.
    if (c.oldMessage) refused.queuedSince = now - 6 * 86400;
    Add("b@corp.example", {"y@example.org"}, "two\r\n");
    auto script = Greeting();
    // The scripts end right after the refusal, with no QUIT or later message scripted.
    script.insert(script.end(), c.provider.begin(), c.provider.end());
    ScriptedPeer peer(script);
    settings.port = peer.Port();
    forwarder.ForwardOutgoing(settings, true);
    peer.Wait();
    ASSERT_EQ(queue.Messages().size(), 2u);
    EXPECT_EQ(queue.Messages().back().get(), &refused) << "the failed message goes to the end";
    // thirdNumber holds the count of failed attempts on the message.
    EXPECT_EQ(refused.thirdNumber, c.attempts);
    // A failed attempt leaves the message's state at the 1 that Add gave it.
    EXPECT_EQ(refused.state, 1);
}

INSTANTIATE_TEST_SUITE_P(All, ForwardRefusal, ::testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

// A provider that would get the password without TLS gets nothing at all.
struct SignInRefusalCase {
    const char* name;
    OutgoingTls tls;
    const char* extensions;  // what the provider's EHLO offers
    const char* logged;      // why nothing was sent
};

// The first case requires STARTTLS but the provider does not offer it. In the second, STARTTLS is
// offered, but with OutgoingTls::Never the connection stays clear, so the password is still
// withheld. The doubled backslash in the C string is a single backslash in the logged text.
const SignInRefusalCase kSignInRefusals[] = {
    {"required_starttls_not_offered", OutgoingTls::StartTls, "250 AUTH PLAIN LOGIN\r\n",
     "offers no STARTTLS; Send\\Out_SMTP_TLS 1 requires it"},
    {"credentials_never_over_a_clear_connection", OutgoingTls::Never, "250-STARTTLS\r\n250 AUTH PLAIN\r\n",
     "the password is not sent in clear"},
};

class ForwardSignInRefusal : public ForwardFixture, public ::testing::WithParamInterface<SignInRefusalCase> {};

TEST_P(ForwardSignInRefusal, SendsNeitherCredentialsNorMail) {
    const SignInRefusalCase& c = GetParam();
    Add("a@corp.example", {"x@example.org"}, "one\r\n");
    settings.tls = c.tls;
    settings.needsAuth = true;
    settings.username = "corp";
    settings.password = "s3cret-pw";
    auto script = Greeting(c.extensions);
    // After the EHLO reply the script only waits for the client to close.
    script.push_back(P::ExpectClose());
    ScriptedPeer peer(script);
    settings.port = peer.Port();
    forwarder.ForwardOutgoing(settings, true);
    peer.Wait();
    EXPECT_THAT(peer.ReceivedBytes(), Not(HasSubstr("AUTH")));
    EXPECT_THAT(peer.ReceivedBytes(), Not(HasSubstr("MAIL")));
    EXPECT_TRUE(test::LoggedRecently(c.logged));
    // A sign-in that is never tried counts no attempt on the message.
    EXPECT_EQ(queue.Messages().front()->thirdNumber, 0);
}

INSTANTIATE_TEST_SUITE_P(All, ForwardSignInRefusal, ::testing::ValuesIn(kSignInRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ForwardFixture, ThirdFailureMakesAWarningMailForTheCycleToDeliverLocally) {
    cMessage& refused = Add("a@corp.example", {"x@example.org"}, "Subject: lost\r\n\r\nbody\r\n");
    // Three sessions, each on a new peer and port, each refusing the recipient with 550; the third
    // failure turns the message into the warning.
    for (int session = 1; session <= 3; ++session) {
        auto script = Greeting();
        for (const auto& step : {P::Expect("MAIL.*"), P::Send("250 ok\r\n"), P::Expect("RCPT.*"),
                                 P::Send("550 5.1.1 no such user here\r\n"), P::Expect("QUIT"), P::Send("221 bye\r\n")})
            script.push_back(step);
        ScriptedPeer peer(script);
        settings.port = peer.Port();
        forwarder.ForwardOutgoing(settings, false);
        peer.Wait();
        EXPECT_THAT(peer.Failures(), IsEmpty()) << "session " << session;
    }
    // The converted message has state 0, unlike the 1 that Add set, and is addressed to the
    // postmaster.
    EXPECT_EQ(refused.state, 0);
    EXPECT_EQ(refused.targetAddress, "postmaster@corp.example");
    const std::string text = folder.FileOf(refused);
    EXPECT_THAT(text, ::testing::StartsWith("To: postmaster@corp.example\r\nFrom: Korvex outgoing SMTP<postmaster@corp.example>\r\n"));
    EXPECT_THAT(text, HasSubstr("Subject: Could not send attached message\r\n"));
    EXPECT_THAT(text, HasSubstr("550 5.1.1 no such user here"));
    // The original text is attached as errormail.eml, ahead of the next MIME boundary.
    EXPECT_THAT(text, HasSubstr("filename=\"errormail.eml\"\r\n\r\nSubject: lost\r\n\r\nbody\r\n--------=_NextPart_"));
    EXPECT_FALSE(queue.HasOutgoing()) << "the warning never goes back to the provider";

    MessageQueue inbound;
    // The warning moves from the outgoing queue into the inbound queue, in the same folder.
    queue.HandOverWarnings(inbound);
    ASSERT_EQ(inbound.size(), 1u);
    EXPECT_TRUE(queue.Messages().empty());
    EXPECT_EQ(inbound[0]->Folder(), folder.folder());
    EXPECT_EQ(inbound[0]->targetAddress, "postmaster@corp.example");
    EXPECT_THAT(folder.FileOf(*inbound[0]), HasSubstr("Could not send attached message"));
    // Both queues are on disk as they are now.
    OutgoingQueue reloaded(folder.folder(), &folder.namer());
    // Reloading from disk shows that the outgoing queue kept no record of the warning.
    reloaded.Load();
    EXPECT_TRUE(reloaded.Messages().empty());
    MessageQueue main;
    // The main queue's records in the same folder hold the warning with state 0.
    LoadQueueRecords(main, QueueLoadSettings{folder.folder(), &folder.namer()});
    ASSERT_EQ(main.size(), 1u);
    EXPECT_EQ(main[0]->state, 0);
}

TEST_F(ForwardFixture, ProviderDownIsAskedAgainAfterAGrowingPause) {
    Add("a@corp.example", {"x@example.org"}, "one\r\n");
    // Port 1 refuses the connection, so each try fails before any SMTP is spoken.
    settings.port = 1;  // nothing listens there
    forwarder.ForwardOutgoing(settings, false);
    // The first failure pauses 1 s. The retry at now+1 fails again and pauses 2 s, to the original
    // time + 3. A call at the original time + 2 is skipped, leaving NextTry at now + 1.
    EXPECT_EQ(forwarder.NextTry(), now + 1);
    now += 1;
    forwarder.ForwardOutgoing(settings, false);
    EXPECT_EQ(forwarder.NextTry(), now + 2);
    now += 1;
    forwarder.ForwardOutgoing(settings, false);  // within the pause: not tried
    EXPECT_EQ(forwarder.NextTry(), now + 1);
    EXPECT_EQ(queue.Messages().front()->thirdNumber, 0) << "an unreachable provider counts no attempt";
}

TEST_F(ForwardFixture, WaitUntilPopForwardsOnlyFromTheCycle) {
    Add("a@corp.example", {"x@example.org"}, "one\r\n");
    // With waitUntilPop on, a call from outside the cycle (false) tries nothing and leaves NextTry
    // at 0. The cycle's call (true) tries port 1, fails, and sets a pause.
    settings.waitUntilPop = true;
    settings.port = 1;
    forwarder.ForwardOutgoing(settings, false);
    EXPECT_EQ(forwarder.NextTry(), 0) << "no conversation was tried";
    forwarder.ForwardOutgoing(settings, true);
    EXPECT_GT(forwarder.NextTry(), 0);
}

TEST_F(ForwardFixture, UnacknowledgedFilesAreRemovedAtLoad) {
    Add("a@corp.example", {"x@example.org"}, "one\r\n");
    // Written to the queue folder but never accepted into the queue, like a relay session cut off
    // in DATA.
    cMessage stray(queue.Folder(), &folder.namer());  // a relay session cut off in DATA
    stray.AppendText("half\r\n");
    stray.MakeDurable();
    OutgoingQueue reloaded(folder.folder(), &folder.namer());
    // Loading keeps only the accepted message and deletes the unaccepted file.
    reloaded.Load();
    EXPECT_EQ(reloaded.Messages().size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(stray.FilePath()));
}

}  // namespace
}  // namespace korvex
