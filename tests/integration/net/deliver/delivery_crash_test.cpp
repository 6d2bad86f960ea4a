// The daemon (KorvexSrv -once) is killed (SIGKILL) at random points while it
// delivers 300 queued messages to the SMTP sink, five times, and then runs to
// the end. Every message must reach every one of its recipients; a recipient
// may get a second copy only when a kill fell between the sink's "250" and the
// delivered-message memory being saved, never a third.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "message/MessageFileNamer.h"
#include "message/queue/MessageQueue.h"
#include "support/ChildProcess.h"
#include "support/CycleTestSupport.h"
#include "support/DeliveryTestSupport.h"
#include "support/SmtpSinkProcess.h"

namespace korvex {
namespace {

constexpr int kMessages = 300;
constexpr int kKills = 5;
const char* const kUsers[] = {"anna", "ben", "carl"};

std::string messageId(int n) { return "<crash-" + std::to_string(n) + "@sender.example>"; }

// Message n goes to one, two or three local recipients.
std::vector<std::string> recipientsOf(int n) {
    std::vector<std::string> to;
    for (int i = 0; i <= n % 3; ++i) to.push_back(std::string(kUsers[i]) + "@" + test::CycleBench::kDomain);
    return to;
}

// Points the daemon started by this process at the test's program folder.
class ProgramFolderEnvironment {
public:
    explicit ProgramFolderEnvironment(const std::string& folder) {
        ::setenv("KORVEX_HOME", folder.c_str(), 1);
        ::setenv("KORVEX_REGISTRY", (folder + "/registry.db").c_str(), 1);
    }
    ~ProgramFolderEnvironment() {
        ::unsetenv("KORVEX_HOME");
        ::unsetenv("KORVEX_REGISTRY");
    }
};

class DeliveryCrash : public ::testing::Test {
protected:
    void queueMessages() {
        MessageFileNamer namer(&bench.store);
        MessageQueue queue;
        for (int n = 0; n < kMessages; ++n) {
            std::string to;
            for (const auto& r : recipientsOf(n)) to += (to.empty() ? "" : ", ") + r;
            auto message = std::make_unique<cMessage>(bench.folder.str(), &namer);
            message->AppendText(test::MailText("sender@sender.example", to, "crash " + std::to_string(n), messageId(n),
                                               std::string(200 + 37 * (n % 50), 'x')));
            queue.push_back(std::move(message));
        }
        ASSERT_TRUE(SaveQueue(queue, bench.folder.str()));
    }

    std::unique_ptr<test::ChildProcess> startDaemon() {
        return std::make_unique<test::ChildProcess>(
            std::vector<std::string>{std::string(KORVEX_BUILD_DIR) + "/KorvexSrv", "-once"},
            (bench.folder / "console.txt").string());
    }

    test::SmtpSinkProcess sink;
    test::CycleBench bench;
};

TEST_F(DeliveryCrash, KilledDeliveriesReachEveryRecipientAndRepeatAtMostOnce) {
    bench.UseLocalServer("127.0.0.1", sink.port());
    bench.app->SaveConfiguration(kProductKey);
    queueMessages();
    ProgramFolderEnvironment environment(bench.folder.str());

    // Each kill waits for a random number of new messages at the sink and a
    // random sliver of time after it, so that some kills land between the
    // sink's "250" and the daemon's bookkeeping.
    std::mt19937 random(4242);
    std::uniform_int_distribution<int> messagesBeforeKill(5, 45);
    std::uniform_int_distribution<int> microsecondsAfter(0, 12000);
    int kills = 0;
    for (int round = 0; round < kKills && sink.Stored() < static_cast<size_t>(kMessages); ++round) {
        const size_t target = sink.Stored() + static_cast<size_t>(messagesBeforeKill(random));
        auto daemon = startDaemon();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (sink.Stored() < target && daemon->Running() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        std::this_thread::sleep_for(std::chrono::microseconds(microsecondsAfter(random)));
        if (daemon->Running()) {
            ::kill(daemon->pid(), SIGKILL);
            ++kills;
        }
        daemon->Stop();
    }
    // Runs to the end: once is enough, a second run must find nothing to do.
    for (int run = 0; run < 2; ++run) {
        auto daemon = startDaemon();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (daemon->Running() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // 1, not a signal: the run ended by itself; no mailbox is configured,
        // so its download phase fails and the exit status says so
        EXPECT_EQ(daemon->Stop(), 1) << "run " << run << " did not end by itself";
    }

    std::map<std::pair<int, std::string>, int> copies;  // (message, recipient) -> deliveries
    size_t unknown = 0;
    for (const auto& got : sink.Messages()) {
        bool known = false;
        for (int n = 0; n < kMessages && !known; ++n) {
            if (got.data.find("Message-ID: " + messageId(n) + "\r\n") == std::string::npos) continue;
            known = true;
            for (const auto& r : got.rcptTos) ++copies[{n, r}];
        }
        unknown += known ? 0 : 1;
    }
    int missing = 0, tooMany = 0, repeated = 0;  // repeated: messages of which a recipient got two copies
    for (int n = 0; n < kMessages; ++n) {
        bool twice = false;
        for (const auto& r : recipientsOf(n)) {
            const int c = copies[{n, r}];
            missing += c == 0 ? 1 : 0;
            tooMany += c > 2 ? 1 : 0;
            twice = twice || c == 2;
        }
        repeated += twice ? 1 : 0;
    }
    std::printf("[ delivery crash ] %d kills, %d messages delivered twice, %zu messages at the sink\n", kills,
                repeated, sink.Messages().size());
    RecordProperty("kills", kills);
    RecordProperty("delivered_twice", repeated);
    EXPECT_GE(kills, 1) << "no kill fell into the delivery";
    EXPECT_EQ(missing, 0) << "recipient copies never delivered";
    EXPECT_EQ(tooMany, 0) << "recipient copies delivered three times or more";
    EXPECT_LE(repeated, kills) << "more messages delivered twice than kills";
    EXPECT_EQ(unknown, 0u) << "mail the test did not queue (a warning?) reached the sink";
    EXPECT_EQ(bench.QueuedOnDisk(), 0u);
    EXPECT_TRUE(bench.MessageFiles().empty()) << bench.MessageFiles().size() << " message files left";
    EXPECT_TRUE(std::filesystem::is_empty(bench.folder / "badmail"));
}

}  // namespace
}  // namespace korvex
