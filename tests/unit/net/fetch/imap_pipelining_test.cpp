// IMAP with pipelining on: the listing in one FETCH of a message set, a window
// of FETCH commands in flight, one UID STORE and one (UID) EXPUNGE. Scripted
// servers for the cases a real server does not show: a FETCH refused in the
// middle of the window, no UIDPLUS, a UID that is not a number.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "net/fetch/ImapSession.h"
#include "support/DownloadTestSupport.h"
#include "support/ScriptedPeer.h"

namespace korvex {
namespace {

using test::ScriptedPeer;
using S = ScriptedPeer;

const std::string kOne = "Subject: one\r\n\r\nfirst\r\n";
// The body ends with ')' right before its line end, inside the literal and next to the FETCH's own
// closing parenthesis, so the literal's byte count is what marks where the message ends.
const std::string kTwo = "Subject: two\r\n\r\nsecond)\r\n";
const std::string kThree = "Subject: three\r\n\r\nthird\r\n";

// Builds the untagged FETCH answer with a literal of text.size() bytes, then the tagged OK. For
// example, kOne is 23 bytes, so the reply carries {23}.
std::string fetchReply(int number, const std::string& tag, const std::string& text) {
    return "* " + std::to_string(number) + " FETCH (BODY[] {" + std::to_string(text.size()) + "}\r\n" + text +
           ")\r\n" + tag + " OK done\r\n";
}

// Greeting, login (its reply naming the capabilities or not), SELECT, SEARCH
// and the one listing FETCH of three messages with UIDs 41 to 43.
ScriptedPeer::Script listed(const std::string& loginReply, std::vector<ScriptedPeer::Step> afterLogin,
                            const std::string& uids, std::vector<ScriptedPeer::Step> rest) {
    ScriptedPeer::Script script = {S::Send("* OK ready\r\n"), S::Expect("1cc LOGIN .*"), S::Send(loginReply)};
    script.insert(script.end(), afterLogin.begin(), afterLogin.end());
    // LOGIN uses tag 1, and each expect/send pair after it uses one tag. Without pairs, SELECT is
    // 2cc; with the CAPABILITY pair it is 3cc, which is why the body fetches then start at 6.
    const int t = 2 + static_cast<int>(afterLogin.size() / 2);
    const auto tag = [&](int n) { return std::to_string(t + n) + "cc"; };
    std::vector<std::string> uid;
    // Splits uids at single blanks, so "41 1:* 43" gives three entries, the middle one "1:*".
    for (size_t start = 0; start < uids.size();) {
        const size_t blank = uids.find(' ', start);
        uid.push_back(uids.substr(start, blank == std::string::npos ? std::string::npos : blank - start));
        start = blank == std::string::npos ? uids.size() : blank + 1;
    }
    std::string listing;
    // Message numbers run from 1 in listing order, each with RFC822.SIZE 30.
    for (size_t i = 0; i < uid.size(); ++i)
        listing += "* " + std::to_string(i + 1) + " FETCH (UID " + uid[i] + " RFC822.SIZE 30)\r\n";
    // Fixed exchange: SELECT reports 3 EXISTS, SEARCH UNDELETED returns 1 2 3, and one FETCH 1:3
    // lists the UIDs and sizes. The Expect texts are regular expressions, so the parentheses are
    // escaped.
    for (auto step : {S::Expect(tag(0) + " SELECT INBOX"),
                      S::Send("* 3 EXISTS\r\n* OK [UIDVALIDITY 9] v\r\n" + tag(0) + " OK\r\n"),
                      S::Expect(tag(1) + " SEARCH UNDELETED"), S::Send("* SEARCH 1 2 3\r\n" + tag(1) + " OK\r\n"),
                      S::Expect(tag(2) + R"( FETCH 1:3 \(UID RFC822.SIZE\))"), S::Send(listing + tag(2) + " OK\r\n")})
        script.push_back(step);
    script.insert(script.end(), rest.begin(), rest.end());
    return script;
}

// Only Expect steps, no Send, so all three body FETCH commands must arrive before the server
// answers any of them. Tags run from firstTag to firstTag+2 for messages 1 to 3.
std::vector<ScriptedPeer::Step> threeFetches(int firstTag) {
    std::vector<ScriptedPeer::Step> steps;
    for (int n = 1; n <= 3; ++n)
        steps.push_back(S::Expect("korvex" + std::to_string(firstTag + n - 1) + R"(cc FETCH )" + std::to_string(n) +
                                  R"( \(BODY.PEEK\[\]\))"));
    return steps;
}

ScriptedPeer::Script join(std::vector<std::vector<ScriptedPeer::Step>> parts) {
    ScriptedPeer::Script script;
    for (auto& part : parts) script.insert(script.end(), part.begin(), part.end());
    return script;
}

// wantFiles is the set of saved file contents, wantUids the number of UIDs the bench records, and
// wantStore whether any STORE was sent at all.
struct ImapCase {
    const char* name;
    ScriptedPeer::Script script;
    std::set<std::string> wantFiles;
    size_t wantUids;
    bool wantStore;
};

class ImapPipelined : public ::testing::TestWithParam<ImapCase> {};

TEST_P(ImapPipelined, FetchesTheWindowAndDeletesOnlyWhatIsSaved) {
    const ImapCase& c = GetParam();
    ScriptedPeer peer({c.script}, {.stepTimeout = std::chrono::milliseconds(5000)});
    test::DownloadBench bench;
    auto account = test::DownloadBench::Account("u", "p", peer.Port(), true);
    account.Timeout = 3;
    bench.Download(account);
    peer.Wait();

    EXPECT_THAT(peer.Failures(), ::testing::IsEmpty());
    std::set<std::string> contents;
    // File names and order are ignored; only the set of contents is compared.
    for (const auto& [name, bytes] : bench.MessageFiles()) contents.insert(bytes);
    EXPECT_EQ(contents, c.wantFiles);
    EXPECT_EQ(bench.uids.size(), c.wantUids);
    const auto sent = peer.ReceivedBytes();
    // ReceivedBytes is everything the client sent, so finding "STORE" anywhere means a flag
    // command went out.
    EXPECT_EQ(sent.find("STORE") != std::string::npos, c.wantStore) << sent;
}

// The login reply already names UIDPLUS, so no CAPABILITY command is expected.
const std::string kCapabilities = "1cc OK [CAPABILITY IMAP4rev1 UIDPLUS IDLE] Logged in\r\n";

// In the first case STORE and UID EXPUNGE are both expected before any reply. The three "* 1
// EXPUNGE" lines reflect the renumbering after each removal. Without UIDPLUS, UIDs 41 47 48 form
// the set "41,47:48" and every tag shifts by one. A connection that drops inside the second
// literal leaves only the first message saved.
INSTANTIATE_TEST_SUITE_P(
    All, ImapPipelined,
    ::testing::Values(
        ImapCase{"UidPlusExpungesOnlyOurMessages",
                 listed(kCapabilities, {}, "41 42 43",
                        join({threeFetches(5),
                              {S::Send(fetchReply(1, "korvex5cc", kOne) + fetchReply(2, "korvex6cc", kTwo) +
                                       fetchReply(3, "korvex7cc", kThree)),
                               S::Expect(R"(8cc UID STORE 41:43 \+FLAGS.SILENT \(\\Seen \\Deleted\))"),
                               S::Expect("9cc UID EXPUNGE 41:43"),
                               S::Send("8cc OK\r\n* 1 EXPUNGE\r\n* 1 EXPUNGE\r\n* 1 EXPUNGE\r\n9cc OK\r\n"),
                               S::Expect("10cc LOGOUT"), S::Send("* BYE\r\n10cc OK\r\n"), S::ExpectClose()}})),
                 {kOne, kTwo, kThree}, 3, true},
        // A server that runs the FETCH commands side by side sends the data
        // of a later one first and the tagged replies late.
        ImapCase{"DataOutOfOrderFindsItsMessage",
                 listed(kCapabilities, {}, "41 42 43",
                        join({threeFetches(5),
                              {S::Send("* 2 FETCH (BODY[] {" + std::to_string(kTwo.size()) + "}\r\n" + kTwo +
                                       ")\r\n* 3 EXISTS\r\n" + "* 1 FETCH (BODY[] {" +
                                       std::to_string(kOne.size()) + "}\r\n" + kOne + ")\r\nkorvex6cc OK\r\n" +
                                       "korvex5cc OK\r\n" + fetchReply(3, "korvex7cc", kThree)),
                               S::Expect(R"(8cc UID STORE 41:43 \+FLAGS.SILENT \(\\Seen \\Deleted\))"),
                               S::Expect("9cc UID EXPUNGE 41:43"), S::Send("8cc OK\r\n9cc OK\r\n"),
                               S::Expect("10cc LOGOUT"), S::Send("* BYE\r\n10cc OK\r\n"), S::ExpectClose()}})),
                 {kOne, kTwo, kThree}, 3, true},
        // Data for a message no FETCH asked for ends the call.
        ImapCase{"DataNobodyAskedForEndsTheCall",
                 listed(kCapabilities, {}, "41 42 43",
                        join({threeFetches(5),
                              {S::Send(fetchReply(1, "korvex5cc", kOne) + "* 9 FETCH (BODY[] {5}\r\nxxxxx)\r\n"),
                               S::ExpectClose()}})),
                 {kOne}, 1, false},
        // The login reply names no capabilities: they are asked for; without
        // UIDPLUS the plain EXPUNGE follows the STORE.
        ImapCase{"WithoutUidPlusPlainExpunge",
                 listed("1cc OK Logged in\r\n",
                        {S::Expect("2cc CAPABILITY"), S::Send("* CAPABILITY IMAP4rev1 IDLE\r\n2cc OK\r\n")},
                        "41 47 48",
                        join({threeFetches(6),
                              {S::Send(fetchReply(1, "korvex6cc", kOne) + fetchReply(2, "korvex7cc", kTwo) +
                                       fetchReply(3, "korvex8cc", kThree)),
                               S::Expect(R"(9cc UID STORE 41,47:48 \+FLAGS.SILENT \(\\Seen \\Deleted\))"),
                               S::Expect("10cc EXPUNGE"), S::Send("9cc OK\r\n10cc OK\r\n"),
                               S::Expect("11cc LOGOUT"), S::Send("* BYE\r\n11cc OK\r\n"), S::ExpectClose()}})),
                 {kOne, kTwo, kThree}, 3, true},
        // The first message stays saved; nothing is flagged on the server.
        ImapCase{"RefusedFetchInTheWindowEndsTheCall",
                 listed(kCapabilities, {}, "41 42 43",
                        join({threeFetches(5),
                              {S::Send(fetchReply(1, "korvex5cc", kOne) + "korvex6cc NO gone\r\n" +
                                       fetchReply(3, "korvex7cc", kThree)),
                               S::ExpectClose()}})),
                 {kOne}, 1, false},
        ImapCase{"ConnectionLostInTheWindow",
                 listed(kCapabilities, {}, "41 42 43",
                        join({threeFetches(5),
                              {S::Send(fetchReply(1, "korvex5cc", kOne) + "* 2 FETCH (BODY[] {30}\r\nSubject: "),
                               S::Close()}})),
                 {kOne}, 1, false},
        // A "UID" that is a message set must never reach a UID STORE.
        ImapCase{"UidThatIsNoNumberFailsTheListing",
                 listed(kCapabilities, {}, "41 1:* 43", {S::ExpectClose()}), {}, 0, false}),
    [](const auto& info) { return std::string(info.param.name); });

// maxLength limits the length of each set string that ImapMessageSets returns.
struct SetCase {
    std::vector<long long> numbers;
    size_t maxLength;
    std::vector<std::string> want;
};

class MessageSets : public ::testing::TestWithParam<SetCase> {};

TEST_P(MessageSets, RunsBecomeRangesWithinTheLength) {
    EXPECT_EQ(ImapMessageSets(GetParam().numbers, GetParam().maxLength), GetParam().want);
}

// Ascending runs become ranges, and descending numbers stay separate. With length 3, {1,3,5,7}
// splits into "1,3" and "5,7". A number longer than the limit, such as 123456, still stands alone.
// An empty input gives no sets.
INSTANTIATE_TEST_SUITE_P(
    All, MessageSets,
    ::testing::Values(SetCase{{}, 100, {}}, SetCase{{7}, 100, {"7"}}, SetCase{{1, 2, 3, 4}, 100, {"1:4"}},
                      SetCase{{1, 2, 4, 6, 7, 8}, 100, {"1:2,4,6:8"}}, SetCase{{5, 4, 3}, 100, {"5,4,3"}},
                      SetCase{{1, 3, 5, 7}, 3, {"1,3", "5,7"}}, SetCase{{123456, 2}, 3, {"123456", "2"}}));

}  // namespace
}  // namespace korvex
