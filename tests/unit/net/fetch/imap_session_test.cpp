// IMAP downloads against a scripted server, one command at a time (pipelining
// off): a server without SEARCH, the UIDVALIDITY in the UID key, quoting of
// the login, the literal's end.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "net/fetch/ImapSession.h"
#include "support/DownloadTestSupport.h"
#include "support/ScriptedPeer.h"

namespace korvex {
namespace {

using S = test::ScriptedPeer;

TEST(ImapScript, ServerWithoutSearchIsListedByCountAndKeysCarryUidValidity) {
    test::ScriptedPeer peer(
        {{S::Send("* OK CUE IMAP4 Server ready\r\n"), S::Expect(R"(1cc LOGIN "back\\\\slash" "p\\"w")"),
          S::Send("1cc OK\r\n"), S::Expect("2cc SELECT INBOX"),
          S::Send("* 1 EXISTS\r\n* OK [UIDVALIDITY 777] ok\r\n2cc OK\r\n"),
          S::Expect(R"(3cc FETCH 1 \(UID RFC822.SIZE\))"), S::Send("* 1 FETCH (UID 42 RFC822.SIZE 20)\r\n3cc OK\r\n"),
          S::Expect(R"(korvex4cc FETCH 1 \(BODY.PEEK\[\]\))"),
          // The message ends without a line end: the ")" on its line is FETCH syntax.
          S::Send("* 1 FETCH (BODY[] {20}\r\nSubject: x\r\n\r\nend :))\r\nkorvex4cc OK\r\n"),
          S::Expect(R"(5cc STORE 1 \+FLAGS \(\\Seen \\Deleted\))"), S::Send("5cc OK\r\n"), S::Expect("6cc EXPUNGE"),
          S::Send("6cc OK\r\n"), S::Expect("7cc LOGOUT"), S::Send("* BYE\r\n7cc OK\r\n"), S::ExpectClose()}},
        {});
    test::DownloadBench bench;
    bench.configuration.Pipelining = false;
    bench.Download(test::DownloadBench::Account("back\\slash", "p\"w", peer.Port(), true));
    peer.Wait();
    EXPECT_THAT(peer.Failures(), ::testing::IsEmpty());
    ASSERT_EQ(bench.uids.size(), 1u);
    EXPECT_EQ(bench.uids[0].uid, "127.0.0.1!back\\slash!777.42");
    const auto files = bench.MessageFiles();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files.begin()->second, "Subject: x\r\n\r\nend :)\r\n");
}

// A count the server announces never sizes memory: two billion "messages"
// used to mean an 8 GB vector of numbers before the first FETCH.
TEST(ImapScript, AnnouncedCountDoesNotSizeMemory) {
    test::ScriptedPeer peer(
        {{S::Send("* OK ready\r\n"), S::Expect("1cc LOGIN .*"), S::Send("1cc OK\r\n"), S::Expect("2cc SELECT INBOX"),
          S::Send("* 2000000000 EXISTS\r\n2cc OK\r\n"), S::Expect("3cc SEARCH UNDELETED"), S::Send("3cc NO later\r\n"),
          S::Expect(R"(4cc FETCH 1 \(UID RFC822.SIZE\))"), S::Send("4cc NO no such message\r\n"), S::ExpectClose()}},
        {});
    test::DownloadBench bench;
    bench.configuration.Pipelining = false;
    bench.Download(test::DownloadBench::Account("u", "p", peer.Port(), true));
    peer.Wait();
    EXPECT_THAT(peer.Failures(), ::testing::IsEmpty());
    EXPECT_TRUE(bench.MessageFiles().empty());
    EXPECT_TRUE(test::LoggedRecently("FETCH UID", 20));
}

TEST(ImapWords, SplitAtBlanksAndParentheses) {
    EXPECT_THAT(ImapWords("* 3 FETCH (UID 9 RFC822.SIZE 120)\r\n"),
                ::testing::ElementsAre("*", "3", "FETCH", "UID", "9", "RFC822.SIZE", "120"));
}

}  // namespace
}  // namespace korvex
