// Two figures of the lean delivery path, in one run:
//  1. Delivery alone (DeliverQueue) of queued messages with one to three local
//     recipients into Postfix's smtp-sink through delay_proxy at 20 ms round
//     trip, the envelope pipelined (Advanced\Pipelining 1) and one command at
//     a time (0). The count delivered is checked against the queue.
//  2. The log writer writing a cycle's worth of lines (12 per message, as the
//     delivery logs them) unbuffered (one write(2) per line, as before) and
//     buffered (one write per message step): write(2) calls and time.
//
//   bench_pipelining [--messages N] [--delay ONE_WAY_MS] [smtp-sink path]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "LoopbackService.h"
#include "config/model/Korvex_Configuration.h"
#include "config/store/RegistryStore.h"
#include "log/LogWriter.h"
#include "message/MessageFileNamer.h"
#include "message/cMessage.h"
#include "message/queue/MessageQueue.h"
#include "net/deliver/DeliveryQueue.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Used both for the lines logCycle writes per message and for the line count it prints.
constexpr int kLinesPerMessage = 12;

// Message n has n % 3 + 1 recipients, in both X-Envelope-To and To. For example, n = 19 gives r =
// 0..1, so user19 and user0 (since 20 % 20 is 0). The body is 60 lines of 76 'x' plus CR LF each,
// which is 4680 bytes.
std::string makeMessage(int n) {
    std::string to;
    for (int r = 0; r <= n % 3; ++r) to += std::string(to.empty() ? "" : ", ") + "user" + std::to_string((n + r) % 20) + "@firma.example";
    std::string text = "From: \"Sender " + std::to_string(n) + "\" <sender@example.org>\r\n"
                       "X-Envelope-To: " + to + "\r\n"
                       "To: " + to + "\r\n"
                       "Subject: Bench message " + std::to_string(n) + "\r\n"
                       "Message-ID: <" + std::to_string(n) + "@example.org>\r\n\r\n";
    const std::string line(76, 'x');
    for (int i = 0; i < 60; ++i) text += line + "\r\n";
    return text;
}

// write(2)-like calls of this process so far (/proc/self/io "syscw").
long long writeCalls() {
    // Reads "key value" pairs until it finds "syscw:". It returns -1 when that key never appears
    // or the file cannot be opened.
    std::ifstream in("/proc/self/io");
    std::string key;
    long long value = 0;
    while (in >> key >> value)
        if (key == "syscw:") return value;
    return -1;
}

// recipients is summed while the queue is built, for the printed heading.
struct DeliveryRun {
    double seconds = 0;
    int delivered = 0;
    int recipients = 0;
};

// Each mode gets its own folder and registry.db, so the two runs share neither message files nor
// registry.
DeliveryRun deliver(const fs::path& work, int port, int messages, bool pipelining) {
    const fs::path folder = work / (pipelining ? "pipelined" : "single");
    fs::create_directories(folder);
    korvex::RegistryStore store((folder / "registry.db").string());
    korvex::MessageFileNamer namer(&store);
    korvex::Korvex_Configuration config(store);
    config.SMTP_Server = "127.0.0.1";
    config.SMTP_Port = static_cast<uint32_t>(port);
    config.Postmaster = "postmaster@firma.example";
    config.Domains = {"firma.example"};
    // This is the only setting that differs between the two runs.
    config.Pipelining = pipelining;
    korvex::MessageQueue queue;
    DeliveryRun run;
    for (int n = 0; n < messages; ++n) {
        auto message = std::make_unique<korvex::cMessage>(folder.string(), &namer);
        message->AppendText(makeMessage(n));
        message->FlushPending();
        // Matches the recipient count that makeMessage(n) builds.
        run.recipients += n % 3 + 1;
        queue.push_back(std::move(message));
    }
    std::vector<korvex::cMessage_Sent> sent;
    korvex::DeliveryContext context;
    context.programFolder = folder.string();
    context.namer = &namer;
    context.sentIds = &sent;
    // Only DeliverQueue is timed, not building the queue.
    const auto start = Clock::now();
    run.delivered = korvex::DeliverQueue(queue, config, context).delivered;
    run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return run;
}

struct LogRun {
    long long writes = 0;
    double seconds = 0;
};

// A cycle's lines for messages; flushInterval 0 writes each line at once.
LogRun logCycle(const fs::path& folder, int messages, std::chrono::milliseconds flushInterval, bool flushPerMessage) {
    // With flushPerMessage set, there is one Flush after every 12 lines; otherwise only the flush
    // interval and the final Flush decide when writes happen.
    fs::create_directories(folder);
    LogRun run;
    korvex::LogWriter log(folder.string());
    log.SetFlushInterval(flushInterval);
    const std::string text = "Mail von sender@example.org an user1@firma.example wird weitergeleitet (Bench)";
    // The before and after counts bracket the loop and the final Flush, and they count every write
    // of the process in that window.
    const long long before = writeCalls();
    const auto start = Clock::now();
    for (int m = 0; m < messages; ++m) {
        for (int i = 0; i < kLinesPerMessage; ++i) log.Line(text);
        if (flushPerMessage) log.Flush();
    }
    // Buffered lines are written inside the measured window, so their write calls are counted.
    log.Flush();
    run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    run.writes = writeCalls() - before;
    return run;
}

}  // namespace

// Any argument that is not a complete option is taken as the smtp-sink path, including
// "--messages" given as the last argument. atoi turns a non-number into 0.
int main(int argc, char** argv) {
    int messages = 200;
    int oneWayMs = 10;
    std::string smtpSink = "/usr/sbin/smtp-sink";
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--messages") == 0 && i + 1 < argc) messages = std::atoi(argv[++i]);
        else if (std::strcmp(argv[i], "--delay") == 0 && i + 1 < argc) oneWayMs = std::atoi(argv[++i]);
        else smtpSink = argv[i];
    }
    // The folder is named after the process id, so concurrent runs do not collide.
    const fs::path work = fs::temp_directory_path() / ("korvex-bench-pipelining-" + std::to_string(::getpid()));
    fs::create_directories(work);
    fs::current_path(work);  // the service log and mailstats.csv land here
    int status = 0;
    try {
        using korvex::bench::LoopbackService;
        const int sinkPort = korvex::bench::FreeLoopbackPort();
        std::vector<std::string> sinkArgv = {smtpSink};
        if (::geteuid() == 0) sinkArgv.insert(sinkArgv.end(), {"-u", "nobody"});  // it refuses to run as root otherwise
        // "256" is the listen backlog argument that smtp-sink takes after the address.
        sinkArgv.insert(sinkArgv.end(), {"127.0.0.1:" + std::to_string(sinkPort), "256"});
        const LoopbackService sink(sinkArgv, sinkPort, (work / "smtp-sink.log").string(), "smtp-sink");
        const int proxyPort = korvex::bench::FreeLoopbackPort();
        // delay_proxy is given the sink port, the one-way delay and its own listen port, and the
        // deliveries connect only to the proxy.
        const LoopbackService proxy({KORVEX_BUILD_DIR "/delay_proxy", std::to_string(sinkPort), std::to_string(oneWayMs),
                                     std::to_string(proxyPort)},
                                    proxyPort, (work / "delay_proxy.log").string(), "delay_proxy");

        // Both runs queue the same messages, so pipelined.recipients also holds for the single
        // run.
        const DeliveryRun single = deliver(work, proxy.port(), messages, false);
        const DeliveryRun pipelined = deliver(work, proxy.port(), messages, true);
        std::printf("delivery into smtp-sink through delay_proxy, %d ms round trip, %d messages, %d recipients\n",
                    2 * oneWayMs, messages, pipelined.recipients);
        std::printf("  one command at a time: %7.2f s  %7.1f messages/s  delivered %d/%d\n", single.seconds,
                    messages / single.seconds, single.delivered, messages);
        std::printf("  pipelined envelope:    %7.2f s  %7.1f messages/s  delivered %d/%d\n", pipelined.seconds,
                    messages / pipelined.seconds, pipelined.delivered, messages);
        // A value below 1 means the pipelined envelope finished faster.
        std::printf("  pipelined / one at a time: %.2f\n", pipelined.seconds / single.seconds);
        // The status becomes 1 when either run delivered fewer messages than were queued, or when
        // an exception was thrown.
        if (single.delivered != messages || pipelined.delivered != messages) status = 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "delivery bench: %s\n", e.what());
        status = 1;
    }

    // The log figures run even when the delivery part failed.
    const int cycleMessages = 1000;
    const LogRun unbuffered = logCycle(work / "log-unbuffered", cycleMessages, std::chrono::milliseconds(0), false);
    const LogRun stepwise = logCycle(work / "log-step", cycleMessages, korvex::LogWriter::kFlushInterval, true);
    const LogRun timed = logCycle(work / "log-timed", cycleMessages, korvex::LogWriter::kFlushInterval, false);
    std::printf("log writer, %d lines (%d messages x %d):\n", cycleMessages * kLinesPerMessage, cycleMessages,
                kLinesPerMessage);
    std::printf("  one write per line (before):      %6lld write(2)  %7.1f ms\n", unbuffered.writes,
                unbuffered.seconds * 1000);
    std::printf("  buffered, flushed per message:    %6lld write(2)  %7.1f ms\n", stepwise.writes, stepwise.seconds * 1000);
    std::printf("  buffered, 100 ms / 64 KiB only:   %6lld write(2)  %7.1f ms\n", timed.writes, timed.seconds * 1000);
    std::error_code ignored;
    // The working folder is left before it is removed, and errors from the removal are ignored.
    fs::current_path(fs::temp_directory_path());
    fs::remove_all(work, ignored);
    return status;
}
