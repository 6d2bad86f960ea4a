// A crash while the queue is being saved leaves the old or the new queue,
// never a torn one: a child process saves two different queues in turn and is
// killed at a random moment.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include "message/queue/MessageQueue.h"
#include "support/message_TestFolder.h"

namespace korvex {
namespace {

// Builds a queue of count messages whose subjects carry the tag and whose bodies grow by 500 bytes
// per message, so the two queues of the test differ both in message count and in encoded bytes.
MessageQueue makeQueue(test::MessageTestFolder& f, int count, const std::string& tag) {
    MessageQueue queue;
    for (int i = 0; i < count; ++i) {
        queue.push_back(f.NewMessage("Subject: " + tag + std::to_string(i) + "\r\n\r\n" +
                                     std::string(500 * (i + 1), 'x') + "\r\n"));
        queue.back()->recipients = {tag + "@firma.de"};
        queue.back()->envelopeCandidates = std::string(20000, 'e');  // a queue file of some size
    }
    return queue;
}

TEST(QueueCrashSafety, AKilledSaveLeavesTheOldOrTheNewQueue) {
    test::MessageTestFolder f;
    const MessageQueue a = makeQueue(f, 3, "a");
    const MessageQueue b = makeQueue(f, 5, "b");
    // The encodings are taken once up front; after each kill the file on disk must equal one of
    // these two strings byte for byte.
    const std::string bytesA = EncodeQueue(a);
    const std::string bytesB = EncodeQueue(b);
    // The folder starts out holding queue a, so a kill that lands before the child's first save
    // completes must still leave bytesA.
    ASSERT_TRUE(SaveQueue(a, f.folder()));

    // The seed comes from the clock and is printed on failure, so the delays of a failing run can
    // be replayed.
    const unsigned seed = static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count());
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> delayUs(0, 30000);
    int sawA = 0, sawB = 0;
    for (int round = 0; round < 40; ++round) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        // The child alternates saving b and a until it is killed and never leaves the loop, so all
        // code after the fork runs in the parent only.
        if (child == 0) {
            for (;;) {
                SaveQueue(b, f.folder());
                SaveQueue(a, f.folder());
            }
        }
        std::this_thread::sleep_for(std::chrono::microseconds(delayUs(random)));
        ::kill(child, SIGKILL);
        // Waiting reaps the killed child, so the file is read only once nothing can still be
        // writing it.
        int status = 0;
        ::waitpid(child, &status, 0);
        const std::string now = test::ReadFileText(f.path("Messages.tmp"));
        ASSERT_TRUE(now == bytesA || now == bytesB)
            << "round " << round << " (seed " << seed << "): queue file of " << now.size()
            << " bytes is neither queue";
        (now == bytesA ? sawA : sawB)++;
    }
    // The counts only show how often each state was hit; neither is required to be nonzero.
    RecordProperty("old_queue_seen", sawA);
    RecordProperty("new_queue_seen", sawB);

    MessageQueue loaded;
    // Loading must bring back all 3 + 5 = 8 messages, whichever queue file survived the last kill.
    LoadQueue(loaded, {f.folder(), &f.namer(), false});
    EXPECT_EQ(loaded.size(), 8u)
        << "the other queue's files come back as orphans, none is lost";
}

}  // namespace
}  // namespace korvex
