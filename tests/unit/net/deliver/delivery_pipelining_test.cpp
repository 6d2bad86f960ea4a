// The envelope of a delivery pipelined (RFC 2920) against a scripted server:
// every RCPT TO goes out before the reply to MAIL FROM is read, and each
// reply is judged exactly as it is when the commands go one at a time. Each
// case runs three ways (pipelined; a server without PIPELINING; PIPELINING
// offered but Advanced\Pipelining off) and the outcome and the log lines of
// all three must agree.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/Strings.h"
#include "log/LogWriter.h"
#include "message/cMessage.h"
#include "support/DeliveryTestSupport.h"
#include "support/ScriptedPeer.h"

namespace korvex {
namespace {

using test::ScriptedPeer;
using P = ScriptedPeer;

// One MAIL FROM with its RCPT TOs as the server answers them.
struct Envelope {
    std::string sender;                     // the MAIL FROM address, as a pattern
    std::string senderReply;
    std::vector<std::string> rcptReplies;   // one per recipient of the case, in order
};

struct EnvelopeCase {
    const char* name;
    const char* recipients;             // X-Envelope-To of the message
    std::vector<Envelope> envelopes;    // in the order the client sends them
    ScriptedPeer::Script after;         // what follows the last envelope
};

enum class Mode { Pipelined, ServerWithout, SwitchedOff };

bool endsEnvelope(const std::string& reply) { return reply.find("Sender address rejected") != std::string::npos; }

// The server side of one envelope: pipelined, the client sends everything
// before it reads a reply (an Expect that waits for a line the client holds
// back fails the case); one at a time, it stops where the client stops.
void addEnvelope(ScriptedPeer::Script& script, const Envelope& envelope, const std::vector<std::string>& rcpts,
                 bool pipelined) {
    const auto expectRcpt = [&](size_t i) { return P::Expect("RCPT TO: <" + rcpts[i] + ">"); };
    const bool senderTaken = envelope.senderReply.starts_with("250");
    script.push_back(P::Expect("MAIL FROM: <" + envelope.sender + ">"));
    if (pipelined) {
        std::string replies = envelope.senderReply;
        for (size_t i = 0; i < rcpts.size(); ++i) {
            script.push_back(expectRcpt(i));
            replies += senderTaken ? envelope.rcptReplies[i] : "503 5.5.1 Error: need MAIL command\r\n";
        }
        script.push_back(P::Send(replies));
        return;
    }
    script.push_back(P::Send(envelope.senderReply));
    if (!senderTaken) return;
    for (size_t i = 0; i < rcpts.size(); ++i) {
        script.insert(script.end(), {expectRcpt(i), P::Send(envelope.rcptReplies[i])});
        if (endsEnvelope(envelope.rcptReplies[i])) return;
    }
}

struct RunResult {
    DeliveryReport report;
    size_t queued = 0;
    std::vector<std::string> pending;
    std::vector<std::string> badmail;
    std::vector<std::string> log;  // session log lines, time stamp and file name taken out
};

RunResult run(const EnvelopeCase& c, Mode mode) {
    const bool offered = mode != Mode::ServerWithout;
    ScriptedPeer::Script script{P::Send("220 local ESMTP\r\n"), P::Expect("EHLO korvex\\.test"),
                                P::Send(offered ? "250-local\r\n250-PIPELINING\r\n250 8BITMIME\r\n"
                                                : "250-local\r\n250 8BITMIME\r\n")};
    std::vector<std::string> rcpts;
    for (const std::string& r : Split(c.recipients, ',')) rcpts.push_back(Trimmed(r));
    for (const Envelope& envelope : c.envelopes) addEnvelope(script, envelope, rcpts, mode == Mode::Pipelined);
    script.insert(script.end(), c.after.begin(), c.after.end());
    ScriptedPeer::Options options;
    options.stepTimeout = std::chrono::milliseconds(3000);
    ScriptedPeer peer({script}, options);

    test::DeliveryFixture f(static_cast<int>(peer.Port()));
    f.config.SMTP_Timeout = 5;
    f.config.Pipelining = mode != Mode::SwitchedOff;
    f.config.React_on_Exchange_Err2 = 2;
    f.config.Postmaster = "";  // no warning mails: one message, one conversation
    cMessage& message = f.Add(test::MailText("x@sender.example", c.recipients, "s"));
    const std::string fileStem = message.fileName.substr(0, message.fileName.size() - 4);
    const std::string marker = "--- envelope case " + std::string(c.name) + " ---";
    LogLine(marker);

    RunResult result;
    result.report = f.Deliver();
    peer.Wait();
    EXPECT_THAT(peer.Failures(), ::testing::IsEmpty()) << "mode " << static_cast<int>(mode);
    result.queued = f.queue.size();
    if (!f.queue.empty()) result.pending = f.queue.front()->pendingRecipients;
    result.badmail = f.FilesIn("badmail");
    for (std::string& name : result.badmail) ReplaceAll(name, fileStem, "<file>");
    // the lines after the last marker: the runs of a case share it
    for (const std::string& line : Log().Backlog()) {
        std::string text = WithoutLineEnd(line.substr(line.find(": ") + 2));
        ReplaceAll(text, fileStem, "<file>");
        if (text == marker) result.log.clear();
        else result.log.push_back(text);
    }
    return result;
}

class PipelinedEnvelope : public ::testing::TestWithParam<EnvelopeCase> {};

TEST_P(PipelinedEnvelope, IsJudgedExactlyAsOneCommandAtATime) {
    const RunResult one = run(GetParam(), Mode::ServerWithout);
    const RunResult pipelined = run(GetParam(), Mode::Pipelined);
    const RunResult off = run(GetParam(), Mode::SwitchedOff);
    for (const RunResult* other : {&pipelined, &off}) {
        EXPECT_EQ(other->report.delivered, one.report.delivered);
        EXPECT_EQ(other->report.kept, one.report.kept);
        EXPECT_EQ(other->report.failed, one.report.failed);
        EXPECT_EQ(other->queued, one.queued);
        EXPECT_EQ(other->pending, one.pending);
        EXPECT_EQ(other->badmail, one.badmail);
        EXPECT_EQ(other->log, one.log);
    }
    ASSERT_FALSE(one.log.empty()) << "the session logs what it did";
}

const ScriptedPeer::Script kDataAccepted = {P::Expect("DATA"), P::Send("354 go\r\n"), P::ReadUntil("\r\n.\r\n"),
                                            P::Send("250 queued\r\n"), P::Expect("QUIT"), P::Send("221 bye\r\n")};

INSTANTIATE_TEST_SUITE_P(
    All, PipelinedEnvelope,
    ::testing::Values(
        EnvelopeCase{"MixedRecipientReplies",
                     "anna@firma.example, bert@firma.example, carl@firma.example",
                     {{"x@sender\\.example", "250 2.1.0 Ok\r\n",
                       {"550 5.1.1 <anna@firma.example>: Recipient address rejected: User unknown\r\n",
                        "451 4.3.0 <bert@firma.example>: Temporary lookup failure\r\n", "250 2.1.5 Ok\r\n"}}},
                     kDataAccepted},
        EnvelopeCase{"MailFromDeferred",
                     "anna@firma.example, bert@firma.example",
                     {{"x@sender\\.example", "451 4.3.0 Server busy\r\n", {}}},
                     {P::Expect("QUIT"), P::Send("221 bye\r\n")}},
        EnvelopeCase{"MailFromRefusedByPolicy",
                     "anna@firma.example",
                     {{"x@sender\\.example", "553 5.7.1 sender not allowed\r\n", {}}},
                     {P::Expect("QUIT"), P::Send("221 bye\r\n")}},
        EnvelopeCase{"MailFromRefusedThenThePlaceholder",
                     "anna@firma.example, bert@firma.example",
                     {{"x@sender\\.example", "550 5.1.8 Domain of sender unknown\r\n", {}},
                      {"unknown-sender@unknown", "250 2.1.0 Ok\r\n", {"250 2.1.5 Ok\r\n", "250 2.1.5 Ok\r\n"}}},
                     kDataAccepted},
        EnvelopeCase{"SenderRejectedAtARecipient",
                     "anna@firma.example, bert@firma.example, carl@firma.example",
                     {{"x@sender\\.example", "250 2.1.0 Ok\r\n",
                       {"250 2.1.5 Ok\r\n", "554 5.7.1 <x@sender.example>: Sender address rejected: Access denied\r\n",
                        "250 2.1.5 Ok\r\n"}}},
                     {P::Expect("RSET"), P::Send("250 ok\r\n"), P::Expect("QUIT"), P::Send("221 bye\r\n")}},
        EnvelopeCase{"NoRecipientAccepted",
                     "anna@firma.example, bert@firma.example",
                     {{"x@sender\\.example", "250 2.1.0 Ok\r\n",
                       {"550 5.1.1 User unknown\r\n", "554 5.7.1 Relay access denied\r\n"}}},
                     {P::Expect("RSET"), P::Send("250 ok\r\n"), P::Expect("QUIT"), P::Send("221 bye\r\n")}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace korvex
