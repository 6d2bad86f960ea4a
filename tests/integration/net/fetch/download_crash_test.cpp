// The download is killed (SIGKILL) at random points while it fetches a
// mailbox in mode 0; after restarts every message exists exactly once among
// the message files and the server keeps every message that was not saved.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "config/model/Korvex_Configuration.h"
#include "config/store/RegistryStore.h"
#include "message/queue/MemoryFiles.h"
#include "message/MessageFileNamer.h"
#include "message/queue/MessageQueue.h"
#include "net/fetch/MailboxDownloader.h"
#include "support/DownloadTestSupport.h"
#include "support/TempFolder.h"
#include "support/TestServers.h"

namespace korvex {
namespace {

constexpr const char* kUser = "carol";

size_t messagesOnServer() {
    size_t count = 0;
    for (const char* sub : {"new", "cur"}) {
        const auto dir = std::filesystem::path(test::TestEnv::Get().mailRoot()) / kUser / "Maildir" / sub;
        if (std::filesystem::exists(dir))
            for (const auto& item : std::filesystem::directory_iterator(dir)) count += item.is_regular_file();
    }
    return count;
}

// One service start: load the lists as the service does, download, save.
void runOnce(const std::string& folder) {
    RegistryStore store(folder + "/registry.db");
    MessageFileNamer namer(&store);
    Korvex_Configuration configuration(store);
    configuration.ResetToDefaults(folder);
    configuration.maxnrinonepass = 25;
    MessageQueue queue;
    std::vector<cUID_Downloaded> uids;
    LoadUids(uids, folder);
    LoadQueue(queue, {.folder = folder, .namer = &namer});
    const auto& env = test::TestEnv::Get();
    auto account = test::DownloadBench::Account(kUser, test::TestEnv::PasswordOf(kUser), env.pop3Port(), false);
    DownloadContext context{configuration, queue, uids};
    context.programFolder = folder;
    context.namer = &namer;
    MailboxDownloader(account, context).Download();
}

class DownloadCrash : public test::TestServersTest {};

TEST_F(DownloadCrash, KilledDownloadsNeitherLoseNorDuplicateMail) {
    test::MailboxLease lease(kUser);
    test::ClearMailbox(Env(), kUser);
    const auto manifest = test::FillMailbox(Env(), kUser, {.count = 200, .sizeMix = "realistic", .seed = 7});
    test::TempFolder folder;
    std::mt19937 random(12345);
    std::uniform_int_distribution<int> delay(20, 400);
    for (int kill = 0; kill < 12 && messagesOnServer() > 0; ++kill) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            for (int pass = 0; pass < 20; ++pass) runOnce(folder.str());
            ::_exit(0);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(delay(random)));
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
    }
    // At least one restart after the last kill: its load clears what a killed
    // run left half made (an empty file under a new name).
    for (int pass = 0; pass == 0 || (pass < 20 && messagesOnServer() > 0); ++pass) runOnce(folder.str());

    EXPECT_EQ(messagesOnServer(), 0u);
    std::multiset<std::string> got, want;
    std::map<std::string, std::string> filesOf;  // hash -> file names, to name a duplicate
    for (const auto& item : std::filesystem::directory_iterator(folder.path()))
        if (item.path().extension() == ".msg") {
            const std::string hash = test::Sha256Hex(test::ReadFileText(item.path()));
            got.insert(hash);
            filesOf[hash] += item.path().filename().string() + " ";
        }
    for (const auto& entry : manifest) want.insert(entry.sha256);
    std::string duplicates;
    for (const auto& [hash, names] : filesOf)
        if (got.count(hash) > 1 || !want.count(hash)) duplicates += names + "; ";
    EXPECT_EQ(got.size(), want.size()) << "duplicated or not from the mailbox: " << duplicates;
    EXPECT_TRUE(got == want) << "message files differ from the mailbox's messages";
}

}  // namespace
}  // namespace korvex
