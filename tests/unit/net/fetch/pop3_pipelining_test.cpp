// POP3 with PIPELINING: RETR and DELE commands go out in windows ahead of
// their replies. Scripted servers for what must still hold: every message
// exactly once, dot lines undone, nothing deleted after a failure in the
// middle of a window, and the next cycle makes up for a lost connection.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "net/fetch/Pop3Session.h"
#include "support/DownloadTestSupport.h"
#include "support/ScriptedPeer.h"

namespace korvex {
namespace {

using test::ScriptedPeer;
using S = ScriptedPeer;

const std::string kOne = "Subject: one\r\n\r\n..\r\n...dots\r\n";
const std::string kTwo = "Subject: two\r\n\r\nsecond\r\n";
const std::string kThree = "Subject: three\r\n\r\nthird\r\n";
// What the files hold: the transport doubling of leading dots undone.
const std::string kOneFile = "Subject: one\r\n\r\n.\r\n..dots\r\n";

std::string retrReply(const std::string& text) { return "+OK\r\n" + text + ".\r\n"; }

// Login, CAPA with PIPELINING, and a listing of three 40-byte messages.
ScriptedPeer::Script listed(std::vector<ScriptedPeer::Step> rest) {
    ScriptedPeer::Script script = {S::Send("+OK ready\r\n"), S::Expect("USER u"), S::Send("+OK\r\n"),
                                   S::Expect("PASS p"), S::Send("+OK\r\n"), S::Expect("CAPA"),
                                   S::Send("+OK\r\nUIDL\r\nPIPELINING\r\n.\r\n"), S::Expect("UIDL"),
                                   S::Send("+OK\r\n1 a\r\n2 b\r\n3 c\r\n.\r\n"), S::Expect("LIST"),
                                   S::Send("+OK\r\n1 40\r\n2 40\r\n3 40\r\n.\r\n")};
    script.insert(script.end(), rest.begin(), rest.end());
    return script;
}

// All three RETRs must arrive before the first reply goes out.
const std::vector<ScriptedPeer::Step> kThreeRetrs = {S::Expect("RETR 1"), S::Expect("RETR 2"), S::Expect("RETR 3")};

ScriptedPeer::Script join(std::vector<std::vector<ScriptedPeer::Step>> parts) {
    ScriptedPeer::Script script;
    for (auto& part : parts) script.insert(script.end(), part.begin(), part.end());
    return script;
}

struct PipelineCase {
    const char* name;
    ScriptedPeer::Script script;
    std::set<std::string> wantFiles;
    size_t wantUids;
    std::vector<std::string> wantDeles;
    bool wantQuit;
    unsigned passLimit = 0;
};

std::vector<std::string> sentWith(const std::vector<std::string>& lines, const std::string& prefix) {
    std::vector<std::string> found;
    std::copy_if(lines.begin(), lines.end(), std::back_inserter(found),
                 [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
    return found;
}

std::set<std::string> contentsOf(const std::map<std::string, std::string>& files) {
    std::set<std::string> contents;
    for (const auto& [name, bytes] : files) contents.insert(bytes);
    return contents;
}

class Pop3Pipelined : public ::testing::TestWithParam<PipelineCase> {};

TEST_P(Pop3Pipelined, FetchesTheWindowAndDeletesOnlyWhatIsSaved) {
    const PipelineCase& c = GetParam();
    ScriptedPeer peer({c.script}, {.stepTimeout = std::chrono::milliseconds(5000)});
    test::DownloadBench bench;
    bench.configuration.maxnrinonepass = c.passLimit;
    auto account = test::DownloadBench::Account("u", "p", peer.Port(), false);
    account.Timeout = 3;
    bench.Download(account);
    peer.Wait();

    EXPECT_THAT(peer.Failures(), ::testing::IsEmpty());
    EXPECT_EQ(contentsOf(bench.MessageFiles()), c.wantFiles);
    EXPECT_EQ(bench.queue.size(), c.wantFiles.size());
    EXPECT_EQ(bench.uids.size(), c.wantUids);
    const auto sent = peer.Received();
    EXPECT_EQ(sentWith(sent, "DELE"), c.wantDeles);
    EXPECT_EQ(sentWith(sent, "QUIT").size(), c.wantQuit ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    All, Pop3Pipelined,
    ::testing::Values(
        PipelineCase{"WholeMailboxInOneWindow",
                     join({listed(kThreeRetrs),
                           {S::Send(retrReply(kOne) + retrReply(kTwo) + retrReply(kThree)), S::Expect("DELE 1"),
                            S::Expect("DELE 2"), S::Expect("DELE 3"), S::Send("+OK\r\n+OK\r\n+OK\r\n"),
                            S::Expect("QUIT"), S::Send("+OK\r\n"), S::ExpectClose()}}),
                     {kOneFile, kTwo, kThree}, 3, {"DELE 1", "DELE 2", "DELE 3"}, true},
        PipelineCase{"CorruptedMessageInTheWindowIsSkipped",
                     join({listed(kThreeRetrs),
                           {S::Send(retrReply(kOne) + "-ERR MESSAGE CORRUPTED\r\n" + retrReply(kThree)),
                            S::Expect("DELE 1"), S::Expect("DELE 3"), S::Send("+OK\r\n+OK\r\n"), S::Expect("QUIT"),
                            S::Send("+OK\r\n"), S::ExpectClose()}}),
                     {kOneFile, kThree}, 2, {"DELE 1", "DELE 3"}, true},
        // The third reply is never read: the call ends at the refusal, keeps
        // the first message and deletes nothing.
        PipelineCase{"RefusedRetrInTheWindowEndsTheCall",
                     join({listed(kThreeRetrs),
                           {S::Send(retrReply(kOne) + "-ERR no such message\r\n" + retrReply(kThree)),
                            S::ExpectClose()}}),
                     {kOneFile}, 1, {}, false},
        PipelineCase{"ConnectionLostInTheWindow",
                     join({listed(kThreeRetrs), {S::Send(retrReply(kOne) + "+OK\r\nSubject: two\r\n"), S::Close()}}),
                     {kOneFile}, 1, {}, false},
        // Without QUIT the server forgets the DELE it accepted.
        PipelineCase{"RefusedDeleSendsNoQuit",
                     join({listed(kThreeRetrs),
                           {S::Send(retrReply(kOne) + retrReply(kTwo) + retrReply(kThree)), S::Expect("DELE 1"),
                            S::Expect("DELE 2"), S::Expect("DELE 3"), S::Send("+OK\r\n-ERR locked\r\n+OK\r\n"),
                            S::ExpectClose()}}),
                     {kOneFile, kTwo, kThree}, 3, {"DELE 1", "DELE 2", "DELE 3"}, false},
        // No RETR beyond the pass limit is sent, so none is left unread.
        PipelineCase{"PassLimitBoundsTheWindow",
                     listed({S::Expect("RETR 1"), S::Expect("RETR 2"), S::Send(retrReply(kOne) + retrReply(kTwo)),
                             S::Expect("DELE 1"), S::Expect("DELE 2"), S::Send("+OK\r\n+OK\r\n"), S::Expect("QUIT"),
                             S::Send("+OK\r\n"), S::ExpectClose()}),
                     {kOneFile, kTwo}, 2, {"DELE 1", "DELE 2"}, true, 2}),
    [](const auto& info) { return std::string(info.param.name); });

// The connection drops in the middle of the window; the next cycle fetches
// only what was not saved and deletes all three: none lost, none twice.
TEST(Pop3PipelinedRecovery, NextCycleMakesUpForALostConnection) {
    ScriptedPeer peer({join({listed(kThreeRetrs), {S::Send(retrReply(kOne) + "+OK\r\nSubject: tw"), S::Close()}}),
                       listed({S::Expect("RETR 2"), S::Expect("RETR 3"), S::Send(retrReply(kTwo) + retrReply(kThree)),
                               S::Expect("DELE 1"), S::Expect("DELE 2"), S::Expect("DELE 3"),
                               S::Send("+OK\r\n+OK\r\n+OK\r\n"), S::Expect("QUIT"), S::Send("+OK\r\n"),
                               S::ExpectClose()})},
                      {.stepTimeout = std::chrono::milliseconds(5000)});
    test::DownloadBench bench;
    auto account = test::DownloadBench::Account("u", "p", peer.Port(), false);
    account.Timeout = 3;
    bench.Download(account);
    EXPECT_EQ(bench.MessageFiles().size(), 1u);
    bench.Download(account);
    peer.Wait();

    EXPECT_THAT(peer.Failures(), ::testing::IsEmpty());
    const auto files = bench.MessageFiles();
    EXPECT_EQ(files.size(), 3u);
    EXPECT_EQ(contentsOf(files), (std::set<std::string>{kOneFile, kTwo, kThree}));
    EXPECT_EQ(bench.queue.size(), 3u);
    EXPECT_EQ(bench.uids.size(), 3u);
}

// A server that offers no PIPELINING gets one command at a time, and with it
// the old end-of-message rule: a "." with many lines queued behind it is text.
TEST(Pop3PipelinedRecovery, ServerWithoutPipeliningIsAskedOneCommandAtATime) {
    std::string body = "Subject: dots\r\n\r\n.\r\n";  // a "." the server failed to double
    for (int i = 0; i < 12; ++i) body += "line " + std::to_string(i) + "\r\n";
    ScriptedPeer peer({{S::Send("+OK ready\r\n"), S::Expect("USER u"), S::Send("+OK\r\n"), S::Expect("PASS p"),
                        S::Send("+OK\r\n"), S::Expect("CAPA"), S::Send("+OK\r\nUIDL\r\nTOP\r\n.\r\n"),
                        S::Expect("UIDL"), S::Send("+OK\r\n1 a\r\n2 b\r\n.\r\n"), S::Expect("LIST"),
                        S::Send("+OK\r\n1 200\r\n2 40\r\n.\r\n"), S::Expect("RETR 1"), S::Send(retrReply(body)),
                        S::Expect("RETR 2"), S::Send(retrReply(kTwo)), S::Expect("DELE 1"), S::Send("+OK\r\n"),
                        S::Expect("DELE 2"), S::Send("+OK\r\n"), S::Expect("QUIT"), S::Send("+OK\r\n"),
                        S::ExpectClose()}},
                      {});
    test::DownloadBench bench;
    bench.Download(test::DownloadBench::Account("u", "p", peer.Port(), false));
    peer.Wait();
    EXPECT_THAT(peer.Failures(), ::testing::IsEmpty());
    EXPECT_EQ(contentsOf(bench.MessageFiles()), (std::set<std::string>{body, kTwo}));
}

struct CapaCase {
    const char* line;
    bool names;
};

class CapaLine : public ::testing::TestWithParam<CapaCase> {};

TEST_P(CapaLine, NamesPipeliningOnlyAsItsFirstWord) {
    EXPECT_EQ(CapabilityLineNames(GetParam().line, "PIPELINING"), GetParam().names) << GetParam().line;
}

INSTANTIATE_TEST_SUITE_P(All, CapaLine,
                         ::testing::Values(CapaCase{"PIPELINING", true}, CapaCase{"pipelining", true},
                                           CapaCase{" PIPELINING ", true}, CapaCase{"PIPELINING x", true},
                                           CapaCase{"X-PIPELINING", false}, CapaCase{"SASL PIPELINING", false},
                                           CapaCase{"", false}));

}  // namespace
}  // namespace korvex
