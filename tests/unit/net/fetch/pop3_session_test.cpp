// POP3 downloads against scripted servers for what a real server will not do:
// refused or missing UIDL, listings that disagree, corrupted messages,
// keep-alive lines, a connection cut in the middle of a message. The servers
// here do not offer PIPELINING: the conversation is one command at a time.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "support/DownloadTestSupport.h"
#include "support/ScriptedPeer.h"

namespace korvex {
namespace {

using test::ScriptedPeer;
using S = ScriptedPeer;

// The login, and the CAPA that pipelining (on by default) asks for.
ScriptedPeer::Script withLogin(std::vector<ScriptedPeer::Step> rest, bool capa = true) {
    // Every script opens with the greeting and a USER/PASS exchange for the account "u"/"p" that
    // the tests download with, so authentication always comes before any scripted step.
    ScriptedPeer::Script script = {S::Send("+OK ready\r\n"), S::Expect("USER u"), S::Send("+OK\r\n"),
                                   S::Expect("PASS p"), S::Send("+OK\r\n")};
    // With capa false the CAPA exchange is left out entirely. Otherwise the multi-line reply lists
    // TOP and UIDL and ends with the lone "." line. PIPELINING is never listed.
    if (capa) script.insert(script.end(), {S::Expect("CAPA"), S::Send("+OK\r\nTOP\r\nUIDL\r\n.\r\n")});
    // The case's own steps follow the login, so each case scripts only what happens after
    // authentication.
    script.insert(script.end(), rest.begin(), rest.end());
    return script;
}

// The message used by most cases. No line starts with ".", so it goes on the wire unchanged and is
// followed only by the ".\r\n" terminator.
const std::string kMessage = "Subject: one\r\n\r\nbody\r\n";

// One scripted conversation and its expected outcome. wantMessages is checked against both the
// stored files and the queue. wantUids is checked against the UIDs the bench records. wantDele
// says whether any command starting with DELE reached the peer. wantLog and wantNotLogged are
// texts that must or must not appear in the recent log.
struct ScriptCase {
    const char* name;
    ScriptedPeer::Script script;
    size_t wantMessages;
    size_t wantUids;
    bool wantDele;
    std::vector<std::string> wantLog;
    std::vector<std::string> wantNotLogged = {};
};

class Pop3Script : public ::testing::TestWithParam<ScriptCase> {};

TEST_P(Pop3Script, DownloadsWhatTheServerAllows) {
    const ScriptCase& c = GetParam();
    // The braces pass a list holding the one script. The peer's 5000 ms step time-out is longer
    // than the client's 3 s limit, so in the timing cases the client ends the call before the peer
    // gives up on a step.
    ScriptedPeer peer({c.script}, {.stepTimeout = std::chrono::milliseconds(5000)});
    test::DownloadBench bench;
    // These credentials must match the "USER u" and "PASS p" that withLogin expects.
    auto account = test::DownloadBench::Account("u", "p", peer.Port(), false);
    // The trickling case's expected log text "after 3 s" depends on this value.
    account.Timeout = 3;
    bench.Download(account);
    // The bench download has finished by this point. Waiting lets the peer run out its script, so
    // Failures and Received are complete before they are checked.
    peer.Wait();

    // An empty list means every Expect, ExpectClose and Close step of the script was met as
    // scripted.
    EXPECT_THAT(peer.Failures(), ::testing::IsEmpty());
    EXPECT_EQ(bench.MessageFiles().size(), c.wantMessages);
    // Each stored message must be both written to a file and queued, so both counts must equal
    // wantMessages.
    EXPECT_EQ(bench.queue.size(), c.wantMessages);
    EXPECT_EQ(bench.uids.size(), c.wantUids);
    const auto sent = peer.Received();
    // rfind with position 0 is a prefix test, so only lines that begin with "DELE" count. In the
    // cut-connection case message 1 is retrieved, yet no DELE is seen, because the script expects
    // "RETR 2" straight after it.
    const bool dele = std::any_of(sent.begin(), sent.end(), [](const std::string& l) { return l.rfind("DELE", 0) == 0; });
    EXPECT_EQ(dele, c.wantDele);
    // The streamed text names the missing or unwanted log line when a check fails.
    for (const auto& text : c.wantLog) EXPECT_TRUE(test::LoggedRecently(text, 60)) << "log lacks: " << text;
    for (const auto& text : c.wantNotLogged) EXPECT_FALSE(test::LoggedRecently(text, 60)) << "log shows: " << text;
}

// Each case's name becomes the test name, so names must be unique and made only of letters, digits
// and underscores. In "UidlNeverSupported" UIDL is refused eight times. The client then goes on
// with LIST alone, keeps no UID (wantUids 0), and still retrieves and deletes.
INSTANTIATE_TEST_SUITE_P(
    All, Pop3Script,
    ::testing::Values(
        ScriptCase{"UidlRefusedThreeTimesThenAccepted",
                   withLogin({S::Expect("UIDL"), S::Send("-ERR busy\r\n"), S::Expect("UIDL"), S::Send("-ERR busy\r\n"),
                              S::Expect("UIDL"), S::Send("-ERR busy\r\n"), S::Expect("UIDL"),
                              S::Send("+OK\r\n1 abc\r\n.\r\n"), S::Expect("LIST"), S::Send("+OK\r\n1 24\r\n.\r\n"),
                              S::Expect("RETR 1"), S::Send("+OK\r\n" + kMessage + ".\r\n"), S::Expect("DELE 1"),
                              S::Send("+OK\r\n"), S::Expect("QUIT"), S::Send("+OK\r\n"), S::ExpectClose()}),
                   1, 1, true, {"Keine Mail auf diesem Host # 2."}},
        ScriptCase{"UidlNeverSupported",
                   withLogin({S::Expect("UIDL"), S::Send("-ERR\r\n"), S::Expect("UIDL"), S::Send("-ERR\r\n"),
                              S::Expect("UIDL"), S::Send("-ERR\r\n"), S::Expect("UIDL"), S::Send("-ERR\r\n"),
                              S::Expect("UIDL"), S::Send("-ERR\r\n"), S::Expect("UIDL"), S::Send("-ERR\r\n"),
                              S::Expect("UIDL"), S::Send("-ERR\r\n"), S::Expect("UIDL"), S::Send("-ERR\r\n"),
                              S::Expect("LIST"), S::Send("+OK\r\n1 24\r\n.\r\n"), S::Expect("RETR 1"),
                              S::Send("+OK\r\n" + kMessage + ".\r\n"), S::Expect("DELE 1"), S::Send("+OK\r\n"),
                              S::Expect("QUIT"), S::Send("+OK\r\n"), S::ExpectClose()}),
                   1, 0, true, {"Keine Mail auf diesem Host # 4."}},
        ScriptCase{"ListNamesAMessageUidlDidNot",
                   [] {
                       std::vector<ScriptedPeer::Step> steps;
                       // Four identical rounds: after each disagreement between UIDL (one entry)
                       // and LIST (two entries) the script expects the client to ask both again.
                       for (int i = 0; i < 4; ++i)
                           for (auto step : {S::Expect("UIDL"), S::Send("+OK\r\n1 abc\r\n.\r\n"), S::Expect("LIST"),
                                             S::Send("+OK\r\n1 24\r\n2 30\r\n.\r\n")})
                               steps.push_back(step);
                       // After the fourth round the peer closes instead of expecting QUIT. No RETR
                       // or DELE is scripted, hence 0 messages and wantDele false.
                       steps.push_back(S::Close());
                       return withLogin(steps);
                   }(),
                   0, 0, false,
                   {"Keine Mail auf diesem Host Message 2 from LIST command wasn't not found in UIDL command",
                    "POP3 Mail Abfrage nicht erfolgreich. Grund: Error when using UIDL or LIST command"}},
        ScriptCase{"UidlNamesAMessageListDidNot",
                   [] {
                       std::vector<ScriptedPeer::Step> steps;
                       // The mirror case: UIDL names messages 1 and 2, LIST only message 1, again
                       // for four rounds.
                       for (int i = 0; i < 4; ++i)
                           for (auto step : {S::Expect("UIDL"), S::Send("+OK\r\n1 abc\r\n2 def\r\n.\r\n"),
                                             S::Expect("LIST"), S::Send("+OK\r\n1 24\r\n.\r\n")})
                               steps.push_back(step);
                       // The peer closes without a QUIT step, as in the case above.
                       steps.push_back(S::Close());
                       return withLogin(steps);
                   }(),
                   0, 0, false, {"Keine Mail auf diesem Host Message 2 from UIDL command wasn't not found in LIST command"}},
        ScriptCase{"CorruptedMessageIsSkippedAndTheNextOneFetched",
                   withLogin({S::Expect("UIDL"), S::Send("+OK\r\n1 a\r\n2 b\r\n.\r\n"), S::Expect("LIST"),
                              S::Send("+OK\r\n1 24\r\n2 24\r\n.\r\n"), S::Expect("RETR 1"),
                              S::Send("-ERR MESSAGE CORRUPTED\r\n"), S::Expect("RETR 2"),
                              S::Send("+OK\r\n" + kMessage + ".\r\n"), S::Expect("DELE 2"), S::Send("+OK\r\n"),
                              S::Expect("QUIT"), S::Send("+OK\r\n"), S::ExpectClose()}),
                   1, 1, true, {"POP3 Kommunikationsfehler bei  RETR Kommando. Fehlermeldung von POP3 Host: -ERR MESSAGE CORRUPTED"}},
        ScriptCase{"KeepAliveLinesBeforeTheMessage",
                   withLogin({S::Expect("UIDL"), S::Send("+OK\r\n1 a\r\n.\r\n"), S::Expect("LIST"),
                              S::Send("+OK\r\n1 24\r\n.\r\n"), S::Expect("RETR 1"),
                              S::Send("X-Keepalive: NOOP\r\n"), S::Sleep(std::chrono::milliseconds(200)),
                              S::Send("X-Keepalive: NOOP\r\n+OK\r\n" + kMessage + ".\r\n"), S::Expect("DELE 1"),
                              S::Send("+OK\r\n"), S::Expect("QUIT"), S::Send("+OK\r\n"), S::ExpectClose()}),
                   1, 1, true, {}},
        ScriptCase{"ConnectionCutInTheMiddleOfAMessage",
                   withLogin({S::Expect("UIDL"), S::Send("+OK\r\n1 a\r\n2 b\r\n.\r\n"), S::Expect("LIST"),
                              S::Send("+OK\r\n1 24\r\n2 500\r\n.\r\n"), S::Expect("RETR 1"),
                              S::Send("+OK\r\n" + kMessage + ".\r\n"), S::Expect("RETR 2"),
                              S::Send("+OK\r\nSubject: two\r\n\r\nline 1\r\nline 2\r\nline 3\r\n"), S::Close()}),
                   1, 1, false,
                   {"POP3 Mail Abfrage nicht erfolgreich. Grund: Verbindung wurde unerwartet geschlossen!",
                    // the failure report counts message text but never shows it
                    "bytes read, last lines: '[message text]/[message text]/[message text]/[message text]/[message text]']"},
                   {"line 2"}},
        // Commands and replies are logged, the message itself only as a summary
        // (its lines as received, the closing "." included).
        ScriptCase{"MessageTextStaysOutOfTheLog",
                   withLogin({S::Expect("UIDL"), S::Send("+OK\r\n1 a\r\n.\r\n"), S::Expect("LIST"),
                              S::Send("+OK\r\n1 40\r\n.\r\n"), S::Expect("RETR 1"),
                              S::Send("+OK 40 octets\r\nSubject: sealed-4711\r\n\r\nbody-4711\r\n.\r\n"),
                              S::Expect("DELE 1"), S::Send("+OK\r\n"), S::Expect("QUIT"), S::Send("+OK\r\n"),
                              S::ExpectClose()}),
                   1, 1, true, {"> RETR 1", "< +OK 40 octets", "< [message: 4 lines, 38 bytes]"},
                   {"sealed-4711", "body-4711"}},
        // 300 KB without a line end: the reply cap ends the call, memory stays small.
        ScriptCase{"EndlessGreetingLineFailsTheCall",
                   {S::Send(std::string(300000, 'x')), S::ExpectClose()},
                   0, 0, false, {"Reply line longer than 262144 bytes"}},
        // One byte every 150 ms never trips the 3-second idle time-out; the
        // overall limit of the step (3 s for a 30-byte message) ends it.
        ScriptCase{"TricklingServerHitsTheOverallLimit",
                   withLogin({S::Expect("UIDL"), S::Send("+OK\r\n1 a\r\n.\r\n"), S::Expect("LIST"),
                              S::Send("+OK\r\n1 30\r\n.\r\n"), S::Expect("RETR 1"), S::Send("+OK\r\n"),
                              S::Trickle("Subject: x\r\n\r\nabcdefghijklmno\r\n.\r\n", std::chrono::milliseconds(150)),
                              S::ExpectClose()}),
                   0, 0, false, {"overall limit reached after 3 s"}}),
    [](const auto& info) { return std::string(info.param.name); });

// A "." line in the middle of a message is message text when more than nine
// lines already wait behind it; the transport doubling of leading dots is
// removed. With pipelining off no CAPA is sent.
TEST(Pop3Body, DotLineFollowedByManyQueuedLinesIsText) {
    // On the wire "..\r\n" is the stuffed form of a "." line, so the stored text must hold a plain
    // ".".
    std::string body = "Subject: dots\r\n\r\n..\r\n";
    for (int i = 0; i < 12; ++i) body += "line " + std::to_string(i) + "\r\n";
    // The last line starts with three dots. Only the doubled leading dot is removed, leaving
    // "..NET".
    body += "...NET\r\n";
    const std::string want = "Subject: dots\r\n\r\n.\r\n" + body.substr(21, body.size() - 21 - 8) + "..NET\r\n";
    // The trailing false leaves CAPA out of the script. The empty braces keep the peer's default
    // options.
    ScriptedPeer peer({withLogin({S::Expect("UIDL"), S::Send("+OK\r\n1 a\r\n.\r\n"), S::Expect("LIST"),
                                  S::Send("+OK\r\n1 200\r\n.\r\n"), S::Expect("RETR 1"),
                                  S::Send("+OK\r\n" + body + ".\r\n"), S::Expect("DELE 1"), S::Send("+OK\r\n"),
                                  S::Expect("QUIT"), S::Send("+OK\r\n"), S::ExpectClose()},
                                 false)},
                      {});
    test::DownloadBench bench;
    // With pipelining on, the client would send CAPA, which this script does not expect.
    bench.configuration.Pipelining = false;
    bench.Download(test::DownloadBench::Account("u", "p", peer.Port(), false));
    peer.Wait();
    EXPECT_THAT(peer.Failures(), ::testing::IsEmpty());
    const auto files = bench.MessageFiles();
    // The assert stops the test before files.begin() is dereferenced when nothing was stored.
    ASSERT_EQ(files.size(), 1u);
    // The second member of the entry is the stored message text, compared byte for byte.
    EXPECT_EQ(files.begin()->second, want);
}

}  // namespace
}  // namespace korvex
