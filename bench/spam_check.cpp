// The spam check of 1,000 queued messages against 3 DNS blacklist zones on a
// name server that answers each question 20 ms late (a resolver across a
// network), 100 distinct relay addresses among the messages. Asking one
// question at a time would cost questions x 20 ms; the check asks them in
// batches, so its time should follow the distinct addresses, not
// messages x zones x round trip.
//
//   bench_spam_check [DELAY_MS=20]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "filter/spam/SpamCheck.h"
#include "log/LogWriter.h"
#include "message/cMessage.h"
#include "support/DnsServerProcess.h"
#include "support/message_TestFolder.h"

using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
    const int delayMs = argc > 1 ? std::atoi(argv[1]) : 20;
    constexpr int kMessages = 1000;
    constexpr int kRelays = 100;
    korvex::test::DnsServerProcess dns({.listed = {"one.test=198.51.100.7", "two.test=198.51.100.8"},
                                        .delayMs = delayMs});
    korvex::test::MessageTestFolder folder;
    korvex::Log().SetFolder(folder.folder());
    korvex::MessageQueue queue;
    for (int i = 0; i < kMessages; ++i) {
        const std::string relay = "198.51.100." + std::to_string(i % kRelays);
        queue.push_back(folder.NewMessage("Received: from relay ([" + relay + "]) by mx.provider.example\r\n"
                                          "From: sender" + std::to_string(i) + "@sender.example\r\n"
                                          "Subject: message " + std::to_string(i) + "\r\n\r\nHello.\r\n"));
    }
    korvex::SpamSettings settings;
    settings.enabled = true;
    settings.mode = 1;
    settings.subjectTag = "[SPAM]";
    settings.zones = {"one.test", "two.test", "three.test"};
    const korvex::FixedServerNameService names("127.0.0.1", static_cast<unsigned>(dns.port()));

    const auto start = Clock::now();
    const korvex::SpamCheckReport report = korvex::RunSpamCheck(queue, settings, names);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();

    const double sequential = static_cast<double>(kMessages) * 3 * delayMs / 1000.0;
    std::printf("spam check: %d messages x 3 zones, %d distinct relays, answers %d ms late\n", kMessages, kRelays,
                delayMs);
    std::printf("  %7.2f s  %8.1f messages/s  %zu DNS questions  %zu spam\n", seconds, kMessages / seconds,
                report.dnsQuestions, report.spam);
    std::printf("  one question at a time per message and zone: at least %.1f s (ratio ours/that %.3f)\n", sequential,
                seconds / sequential);
    return report.judged == static_cast<size_t>(kMessages) ? 0 : 1;
}
