// The SMTP client conversation against a scripted server: replies read whole,
// a server that hangs up, a QUIT that meets a closed connection, EHLO with its
// fallback to HELO, and command groups pipelined or one at a time.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/ccException.h"
#include "log/Catalogue.h"
#include "net/smtp/EhloExtensions.h"
#include "net/smtp/SmtpClient.h"
#include "support/ScriptedPeer.h"

namespace korvex {
namespace {

using test::ScriptedPeer;
using P = ScriptedPeer;

// The multi-line greeting and the HELO answer come back whole, with lines joined by CR LF and the
// last CR LF dropped. Quit sends QUIT, reads the 221 and leaves the client closed, which the peer
// sees as a close.
TEST(SmtpClient, ReadsMultiLineRepliesWholeAndQuits) {
    ScriptedPeer peer({P::Send("220-first\r\n220 second\r\n"), P::Expect("HELO korvex\\.test"),
                       P::Send("250-hello\r\n250-SIZE 1000\r\n250 HELP\r\n"), P::Expect("QUIT"),
                       P::Send("221 bye\r\n"), P::ExpectClose()});
    SmtpClient client;
    client.Configure(nullptr, nullptr, 5);
    ASSERT_TRUE(client.Connect("127.0.0.1", peer.Port(), ""));
    EXPECT_EQ(client.ReadReply(), "220-first\r\n220 second");
    EXPECT_EQ(client.Helo("korvex.test"), "250-hello\r\n250-SIZE 1000\r\n250 HELP");
    client.Quit();
    peer.Wait();
    EXPECT_THAT(peer.Failures(), ::testing::IsEmpty());
    EXPECT_FALSE(client.IsOpen());
}

// The peer reads MAIL FROM and hangs up without a reply, so Command must throw with the
// catalogue's connection-closed text rather than return.
TEST(SmtpClient, ServerHangingUpMidReplyIsAClosedConnectionAndQuitStaysQuiet) {
    ScriptedPeer peer({P::Send("220 hi\r\n"), P::Expect("MAIL FROM: <a@b>"), P::Close()});
    SmtpClient client;
    client.Configure(nullptr, nullptr, 5);
    ASSERT_TRUE(client.Connect("127.0.0.1", peer.Port(), ""));
    client.ReadReply();
    try {
        client.Command("MAIL FROM: <a@b>\r\n");
        ADD_FAILURE() << "a reply was read from a closed connection";
    } catch (const ccException& e) {
        EXPECT_EQ(e.Text(), CatalogueText(Text::ConnectionClosed));
    }
    client.Quit();  // must not throw
    peer.Wait();
    EXPECT_THAT(peer.Failures(), ::testing::IsEmpty());
}

struct EhloCase {
    const char* name;
    const char* reply;
    std::vector<std::string> keywords;
};
class EhloReply : public ::testing::TestWithParam<EhloCase> {};
// The first line is the server's greeting and never a keyword, even when it reads like one. Each
// later line gives its first word in upper case, so "SIZE 10240000" yields SIZE and "pipelining"
// yields PIPELINING. A refusal such as 500 gives none, and lines shorter than four characters or
// with blank text are skipped.
TEST_P(EhloReply, ListsTheKeywordsAfterTheGreetingLine) {
    EXPECT_EQ(EhloKeywords(GetParam().reply), GetParam().keywords);
}
INSTANTIATE_TEST_SUITE_P(
    All, EhloReply,
    ::testing::Values(
        EhloCase{"Several", "250-mx.local hello\r\n250-pipelining\r\n250-SIZE 10240000\r\n250 8BITMIME",
                 {"PIPELINING", "SIZE", "8BITMIME"}},
        EhloCase{"GreetingOnly", "250 mx.local", {}},
        EhloCase{"GreetingNamesNone", "250-PIPELINING is my name\r\n250 HELP", {"HELP"}},
        EhloCase{"Refused", "500-PIPELINING\r\n500 no", {}},
        EhloCase{"ShortAndBlankLines", "250-x\r\n25\r\n250-   \r\n250 DSN", {"DSN"}}),
    [](const auto& info) { return std::string(info.param.name); });

// The 502 to EHLO makes Hello send HELO and return its answer. With no extension list nothing is
// offered, so pipelining stays off.
TEST(SmtpClient, ServerRefusingEhloIsGreetedWithHeloAndOffersNothing) {
    ScriptedPeer peer({P::Send("220 old\r\n"), P::Expect("EHLO korvex\\.test"), P::Send("502 what\r\n"),
                       P::Expect("HELO korvex\\.test"), P::Send("250 hi\r\n"), P::ExpectClose()});
    SmtpClient client;
    client.Configure(nullptr, nullptr, 5);
    ASSERT_TRUE(client.Connect("127.0.0.1", peer.Port(), ""));
    client.ReadReply();
    EXPECT_EQ(client.Hello("korvex.test"), "250 hi");
    EXPECT_FALSE(client.Offers("PIPELINING"));
    EXPECT_FALSE(client.Pipelining());
    // Closing the socket directly sends no QUIT, which the script does not expect.
    client.Socket().Close();
    peer.Wait();
    EXPECT_THAT(peer.Failures(), ::testing::IsEmpty());
}

// offered: the server lists PIPELINING; allowed: Advanced\Pipelining.
struct GroupCase {
    const char* name;
    bool offered;
    bool allowed;
};
// Commands are pipelined only when the server lists PIPELINING and the client allows it;
// SwitchedOff has it offered but not allowed.
class CommandGroup : public ::testing::TestWithParam<GroupCase> {
protected:
    bool pipelined() const { return GetParam().offered && GetParam().allowed; }
    ScriptedPeer::Script opening() const {
        return {P::Send("220 hi\r\n"), P::Expect("EHLO k"),
                P::Send(GetParam().offered ? "250-hi\r\n250 PIPELINING\r\n" : "250-hi\r\n250 SIZE\r\n")};
    }
    void connect(SmtpClient& client, const ScriptedPeer& peer) const {
        client.Configure(nullptr, nullptr, 5);
        // Pipelining is allowed or refused before the connection and the EHLO.
        client.AllowPipelining(GetParam().allowed);
        ASSERT_TRUE(client.Connect("127.0.0.1", peer.Port(), ""));
        client.ReadReply();
        client.Hello("k");
    }
};

// When pipelined, the peer expects all three commands before it sends any reply, then sends the
// four reply lines in one write. Otherwise it answers each command before the next one arrives.
TEST_P(CommandGroup, SendsTheRestBeforeTheFirstReplyOnlyWhenPipelined) {
    ScriptedPeer::Script script = opening();
    if (pipelined()) {
        script.insert(script.end(), {P::Expect("MAIL FROM:<a>"), P::Expect("RCPT TO:<b>"), P::Expect("RCPT TO:<c>"),
                                     P::Send("250 m\r\n250 b\r\n550-no\r\n550 c\r\n")});
    } else {
        script.insert(script.end(), {P::Expect("MAIL FROM:<a>"), P::Send("250 m\r\n"), P::Expect("RCPT TO:<b>"),
                                     P::Send("250 b\r\n"), P::Expect("RCPT TO:<c>"), P::Send("550-no\r\n550 c\r\n")});
    }
    script.push_back(P::ExpectClose());
    ScriptedPeer peer(script);
    SmtpClient client;
    connect(client, peer);
    EXPECT_EQ(client.Pipelining(), pipelined());
    std::vector<std::string> replies;
    size_t linesAtFirstReply = 0;
    const size_t handled = client.CommandGroup({"MAIL FROM:<a>\r\n", "RCPT TO:<b>\r\n", "RCPT TO:<c>\r\n"},
                                               [&](size_t index, const std::string& reply) {
                                                   if (index == 0) {
                                                       // time for a line in flight to arrive
                                                       std::this_thread::sleep_for(std::chrono::milliseconds(100));
                                                       linesAtFirstReply = peer.Received().size();
                                                   }
                                                   replies.push_back(reply);
                                                   return true;
                                               });
    // handled is 3 because the callback accepts every reply.
    EXPECT_EQ(handled, 3u);
    EXPECT_EQ(replies, (std::vector<std::string>{"250 m", "250 b", "550-no\r\n550 c"}));
    // EHLO and MAIL FROM, plus both RCPT TOs when they went out with it
    EXPECT_EQ(linesAtFirstReply, pipelined() ? 4u : 2u);
    client.Socket().Close();
    peer.Wait();
    EXPECT_THAT(peer.Failures(), ::testing::IsEmpty());
}

// The callback ends the group at the first reply, so only index 0 is handled. When pipelined, RCPT
// TO has already gone out, and its 503 must be consumed; otherwise NOOP would get that 503 instead
// of its own 250.
TEST_P(CommandGroup, AnEndedGroupLeavesTheNextCommandItsOwnReply) {
    ScriptedPeer::Script script = opening();
    if (pipelined()) {
        script.insert(script.end(), {P::Expect("MAIL FROM:<a>"), P::Expect("RCPT TO:<b>"),
                                     P::Send("451 later\r\n503 need MAIL\r\n")});
    } else {
        // One at a time, RCPT TO is never sent once the group has ended.
        script.insert(script.end(), {P::Expect("MAIL FROM:<a>"), P::Send("451 later\r\n")});
    }
    script.insert(script.end(), {P::Expect("NOOP"), P::Send("250 noop\r\n"), P::ExpectClose()});
    ScriptedPeer peer(script);
    SmtpClient client;
    connect(client, peer);
    std::vector<size_t> seen;
    const size_t handled = client.CommandGroup({"MAIL FROM:<a>\r\n", "RCPT TO:<b>\r\n"},
                                               [&](size_t index, const std::string&) {
                                                   seen.push_back(index);
                                                   return false;
                                               });
    EXPECT_EQ(handled, 1u);
    EXPECT_EQ(seen, std::vector<size_t>{0});
    EXPECT_EQ(client.Command("NOOP\r\n"), "250 noop");
    client.Socket().Close();
    peer.Wait();
    EXPECT_THAT(peer.Failures(), ::testing::IsEmpty());
}

// SwitchedOff and ServerWithoutPipelining both send one command at a time.
INSTANTIATE_TEST_SUITE_P(All, CommandGroup,
                         ::testing::Values(GroupCase{"Pipelined", true, true},
                                           GroupCase{"ServerWithoutPipelining", false, true},
                                           GroupCase{"SwitchedOff", true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace korvex
