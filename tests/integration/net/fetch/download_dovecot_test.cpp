// Mailbox downloads against the Dovecot of scripts/test-servers.sh, filled by
// tests/support/mailbox.py: every protocol with pipelining on and off, every
// retention mode, known UIDs, the per-pass limit, and message text arriving
// byte for byte.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "message/queue/MemoryFiles.h"
#include "support/DownloadTestSupport.h"
#include "support/TempFolder.h"
#include "support/TestServers.h"

namespace korvex {
namespace {

using test::DownloadBench;
using test::FillMailbox;
using test::TestEnv;

// The mailbox every test clears and fills.
constexpr const char* kUser = "carol";

// Messages Dovecot holds for user (new and cur), by counting maildir files.
size_t messagesOnServer(const std::string& user) {
    size_t count = 0;
    for (const char* sub : {"new", "cur"}) {
        const auto dir = std::filesystem::path(TestEnv::Get().mailRoot()) / user / "Maildir" / sub;
        if (!std::filesystem::exists(dir)) continue;
        for (const auto& item : std::filesystem::directory_iterator(dir)) count += item.is_regular_file() ? 1 : 0;
    }
    return count;
}

// Compares by content, not by file name: a multiset of SHA-256 values keeps duplicates, so a
// message saved twice makes the sets differ.
std::multiset<std::string> hashesOf(const std::map<std::string, std::string>& files) {
    std::multiset<std::string> hashes;
    for (const auto& [name, bytes] : files) hashes.insert(test::Sha256Hex(bytes));
    return hashes;
}

// The expected side of the comparison, taken from the hashes the fill step recorded.
std::multiset<std::string> hashesOf(const std::vector<test::ManifestEntry>& manifest) {
    std::multiset<std::string> hashes;
    for (const auto& entry : manifest) hashes.insert(entry.sha256);
    return hashes;
}

// One protocol combination for the parameterised suite. imap picks IMAP over POP3, tls picks the
// implicit-TLS port, and pipelining is copied into the configuration in SetUp.
struct Protocol {
    const char* name;
    bool imap;
    bool tls;
    bool pipelining;
};

class DovecotDownload : public test::TestServersTest, public ::testing::WithParamInterface<Protocol> {
protected:
    // If the test servers are unavailable the base class skips the test, and nothing else may run.
    // Clearing the mailbox keeps messages from an earlier test out of every count.
    void SetUp() override {
        test::TestServersTest::SetUp();
        if (IsSkipped()) return;
        test::ClearMailbox(Env(), kUser);
        bench.configuration.Pipelining = GetParam().pipelining;
    }
    // The port follows from imap and tls: IMAP with TLS uses imapsPort, and POP3 without TLS uses
    // pop3Port. TLS accounts connect by tlsName instead of host.
    POP3_IMAP_Properties account(const std::string& user = kUser) {
        const Protocol p = GetParam();
        const unsigned port = p.imap ? (p.tls ? Env().imapsPort() : Env().imapPort())
                                     : (p.tls ? Env().pop3sPort() : Env().pop3Port());
        auto a = DownloadBench::Account(user, TestEnv::PasswordOf(user), port, p.imap,
                                        p.tls ? Env().tlsName() : Env().host());
        a.SSL = p.tls;
        return a;
    }
    // The leases hold both mailboxes for every test, including the backslash user that only one
    // test fills.
    DownloadBench bench;
    test::MailboxLease lease{kUser};
    test::MailboxLease slashLease{"back\\slash"};
};

TEST_P(DovecotDownload, ModeZeroFetchesEveryMessageByteForByteAndEmptiesTheMailbox) {
    bench.configuration.CA_File = Env().caFile();
    auto manifest = FillMailbox(Env(), kUser, {.count = 4, .tricky = true});
    test::TempFolder extra;
    // A message that ends in ")" must keep it: IMAP sends one right after it.
    test::WriteFileText(extra / "paren.eml", "Subject: paren\r\nFrom: a@b.example\r\n\r\nsee (above)\r\n");
    // Adding the put message to the manifest makes it part of the byte-for-byte comparison.
    manifest.push_back(test::PutMessage(Env(), kUser, (extra / "paren.eml").string()));

    bench.Download(account());

    EXPECT_EQ(hashesOf(bench.MessageFiles()), hashesOf(manifest));
    EXPECT_EQ(bench.queue.size(), manifest.size());
    EXPECT_EQ(messagesOnServer(kUser), 0u);
    // The queue on disk names every message, so a restart keeps their routing.
    MessageQueue reloaded;
    // Loading the queue again from the bench folder checks that what was written names every
    // downloaded message.
    LoadQueue(reloaded, {.folder = bench.folder(), .namer = &bench.files.namer()});
    EXPECT_EQ(reloaded.size(), manifest.size());
}

TEST_P(DovecotDownload, KnownUidsAreSkippedOnTheNextRun) {
    bench.configuration.CA_File = Env().caFile();
    FillMailbox(Env(), kUser, {.count = 3});
    auto a = account();
    a.Leave_Mail_on_Host = kLeaveOnHost;
    // The second run with the same UID list must fetch nothing new, so files stay at 3 and the
    // server keeps all 3.
    bench.Download(a);
    bench.Download(a);
    EXPECT_EQ(bench.MessageFiles().size(), 3u);
    EXPECT_EQ(bench.uids.size(), 3u);
    EXPECT_EQ(messagesOnServer(kUser), 3u);
    std::vector<cUID_Downloaded> saved;
    // The UIDs were also written to the folder, not only kept in memory.
    LoadUids(saved, bench.folder());
    EXPECT_EQ(saved.size(), 3u);
}

TEST_P(DovecotDownload, PassLimitLeavesTheRestForTheNextCycle) {
    bench.configuration.CA_File = Env().caFile();
    // With 8 messages and a limit of 5, the first pass saves 5 and leaves 3. The second pass takes
    // the remaining 3, giving 8 files and an empty server.
    bench.configuration.maxnrinonepass = 5;
    FillMailbox(Env(), kUser, {.count = 8, .sizeMix = "2000"});
    bench.Download(account());
    EXPECT_EQ(bench.MessageFiles().size(), 5u);
    EXPECT_EQ(messagesOnServer(kUser), 3u);
    bench.Download(account());
    EXPECT_EQ(bench.MessageFiles().size(), 8u);
    EXPECT_EQ(messagesOnServer(kUser), 0u);
}

TEST_P(DovecotDownload, ModeTwoDeletesOnlyWhatWasDownloadedTheGivenDaysAgo) {
    bench.configuration.CA_File = Env().caFile();
    FillMailbox(Env(), kUser, {.count = 2, .sizeMix = "1500"});
    auto a = account();
    a.Leave_Mail_on_Host = kLeaveForDays;
    a.Leave_Mail_on_Host_days = 7;
    bench.Download(a);
    ASSERT_EQ(bench.uids.size(), 2u);
    EXPECT_EQ(messagesOnServer(kUser), 2u);
    // One downloaded 6 days 23 hours ago, one exactly 7 days ago.
    bench.uids[0].stored = bench.now - (7 * 86400 - 3600);
    bench.uids[1].stored = bench.now - 7 * 86400;
    bench.Download(a);
    EXPECT_EQ(messagesOnServer(kUser), 1u);
    // The message still on the server is not fetched again, because its UID is known.
    EXPECT_EQ(bench.MessageFiles().size(), 2u);
}

TEST_P(DovecotDownload, UserNameWithBackslashLogsIn) {
    bench.configuration.CA_File = Env().caFile();
    // The C++ literal holds one backslash, so the login name is back\slash.
    const std::string user = "back\\slash";
    test::ClearMailbox(Env(), user);
    const auto manifest = FillMailbox(Env(), user, {.count = 2, .sizeMix = "3000"});
    bench.Download(account(user));
    EXPECT_EQ(hashesOf(bench.MessageFiles()), hashesOf(manifest));
    EXPECT_EQ(messagesOnServer(user), 0u);
}

TEST_P(DovecotDownload, FirstLineWithoutColonBecomesAReceivedLine) {
    bench.configuration.CA_File = Env().caFile();
    test::TempFolder extra;
    test::WriteFileText(extra / "mbox.eml", "From sender@example.org Mon Jan  1 00:00:00 2024\r\n"
                                            "Subject: mbox\r\n\r\nbody\r\n");
    test::PutMessage(Env(), kUser, (extra / "mbox.eml").string());
    bench.Download(account());
    const auto files = bench.MessageFiles();
    ASSERT_EQ(files.size(), 1u);
    // The saved file is the message with "Received: " put before the colon-less first line and the
    // rest unchanged.
    EXPECT_EQ(files.begin()->second, "Received: From sender@example.org Mon Jan  1 00:00:00 2024\r\n"
                                     "Subject: mbox\r\n\r\nbody\r\n");
}

// More messages than one window holds, sizes of every kind: each arrives
// once, byte for byte, and the server is empty afterwards.
TEST_P(DovecotDownload, ManyWindowsArriveExactlyOnce) {
    bench.configuration.CA_File = Env().caFile();
    // 150 messages with tricky contents and a fixed seed, so a failure repeats with the same
    // mailbox.
    const auto manifest = FillMailbox(Env(), kUser, {.count = 150, .tricky = true, .seed = 3});
    bench.Download(account());
    EXPECT_EQ(hashesOf(bench.MessageFiles()), hashesOf(manifest));
    EXPECT_EQ(bench.queue.size(), manifest.size());
    // Every message also gets a UID entry, even though mode zero removes them from the server.
    EXPECT_EQ(bench.uids.size(), manifest.size());
    EXPECT_EQ(messagesOnServer(kUser), 0u);
}

TEST_P(DovecotDownload, FiveMegabyteMessageArrivesWhole) {
    bench.configuration.CA_File = Env().caFile();
    // with5mb adds a message large enough to arrive over many reads; the hash comparison shows it
    // arrived whole.
    const auto manifest = FillMailbox(Env(), kUser, {.count = 2, .with5mb = true});
    bench.Download(account());
    EXPECT_EQ(hashesOf(bench.MessageFiles()), hashesOf(manifest));
}

// All eight combinations of POP3 or IMAP, plain or TLS, and pipelining on or off. The lambda turns
// each name, such as IMAPS_OneAtATime, into the test name suffix.
INSTANTIATE_TEST_SUITE_P(All, DovecotDownload,
                         ::testing::Values(Protocol{"POP3", false, false, true}, Protocol{"POP3S", false, true, true},
                                           Protocol{"IMAP", true, false, true}, Protocol{"IMAPS", true, true, true},
                                           Protocol{"POP3_OneAtATime", false, false, false},
                                           Protocol{"POP3S_OneAtATime", false, true, false},
                                           Protocol{"IMAP_OneAtATime", true, false, false},
                                           Protocol{"IMAPS_OneAtATime", true, true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace korvex
