// Delivers 1,000 queued messages of a realistic size mix through DeliverQueue
// to the SMTP sink of the tests (aiosmtpd on loopback), and lets Postfix's
// smtp-source send the same number and sizes to the same sink in the same run:
// a client that does nothing but send. The ratio of the two rates is the figure.
//
//   bench_delivery [smtp-source path, default /usr/sbin/smtp-source]
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "config/model/Korvex_Configuration.h"
#include "config/store/RegistryStore.h"
#include "message/MessageFileNamer.h"
#include "message/queue/MessageQueue.h"
#include "message/cMessage.h"
#include "net/deliver/DeliveryQueue.h"

extern char** environ;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kMessages = 1000;

// Size classes of a small office's inbound mail: many short texts, some
// HTML newsletters, some office attachments, a few large ones.
struct SizeClass {
    size_t bytes;
    int count;
};
constexpr SizeClass kMix[] = {{3000, 500}, {20000, 300}, {120000, 150}, {1000000, 50}};

std::string makeMessage(size_t size, int n) {
    std::string text = "Received: from mx.provider.net (mx.provider.net [192.0.2." + std::to_string(n % 250) +
                       "])\r\n\tby pop.provider.net\r\n"
                       "From: \"Sender " + std::to_string(n) + "\" <sender@example.org>\r\n"
                       "X-Envelope-To: user" + std::to_string(n % 20) + "@firma.example\r\n"
                       "To: user" + std::to_string(n % 20) + "@firma.example\r\n"
                       "Subject: Bench message " + std::to_string(n) + "\r\n"
                       "Message-ID: <" + std::to_string(n) + "@example.org>\r\n"
                       "Content-Type: text/plain; charset=utf-8\r\n\r\n";
    const std::string line(76, 'x');
    while (text.size() < size) text += line + "\r\n";
    return text;
}

// A child process; killed (SIGTERM) and reaped on destruction.
class Child {
public:
    explicit Child(std::vector<std::string> args) {
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (::posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
    }
    ~Child() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    // Waits for the child to end; its exit status.
    int Wait() {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    bool Started() const { return pid_ > 0; }

private:
    pid_t pid_ = -1;
};

int waitForPort(const fs::path& portFile) {
    for (int i = 0; i < 150; ++i) {
        std::ifstream in(portFile);
        int port = 0;
        if (in >> port && port > 0) return port;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return 0;
}

size_t storedCount(const fs::path& store) {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(store)) n += e.path().extension() == ".json";
    return n;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string smtpSource = argc > 1 ? argv[1] : "/usr/sbin/smtp-source";
    const fs::path work = fs::temp_directory_path() / ("korvex-bench-delivery-" + std::to_string(::getpid()));
    fs::create_directories(work / "store");
    fs::current_path(work);  // the service log and mailstats.csv land here

    Child sink({"/usr/bin/python3", KORVEX_SOURCE_DIR "/tests/support/smtp_sink.py", "--host", "127.0.0.1", "--port",
                "0", "--store", (work / "store").string(), "--port-file", (work / "port").string()});
    const int port = sink.Started() ? waitForPort(work / "port") : 0;
    if (port == 0) {
        std::fprintf(stderr, "the sink did not start\n");
        return 1;
    }

    korvex::RegistryStore store((work / "registry.db").string());
    korvex::MessageFileNamer namer(&store);
    korvex::Korvex_Configuration config(store);
    config.SMTP_Server = "127.0.0.1";
    config.SMTP_Port = static_cast<uint32_t>(port);
    config.Postmaster = "postmaster@firma.example";
    config.Domains = {"firma.example"};

    korvex::MessageQueue queue;
    size_t bytes = 0;
    int n = 0;
    for (const SizeClass& c : kMix)
        for (int i = 0; i < c.count; ++i, ++n) {
            auto message = std::make_unique<korvex::cMessage>(work.string(), &namer);
            message->AppendText(makeMessage(c.bytes, n));
            message->FlushPending();
            bytes += c.bytes;
            queue.push_back(std::move(message));
        }

    std::vector<korvex::cMessage_Sent> sent;
    korvex::DeliveryContext context;
    context.programFolder = work.string();
    context.namer = &namer;
    context.sentIds = &sent;
    const auto start = Clock::now();
    const korvex::DeliveryReport report = korvex::DeliverQueue(queue, config, context);
    const double ours = std::chrono::duration<double>(Clock::now() - start).count();

    // smtp-source: one session per size class, every message over the same
    // connection (-d), as the delivery sends 50 per connection.
    const auto sourceStart = Clock::now();
    bool sourceOk = true;
    for (const SizeClass& c : kMix) {
        Child source({smtpSource, "-d", "-s", "1", "-m", std::to_string(c.count), "-l", std::to_string(c.bytes),
                      "-f", "sender@example.org", "-t", "user1@firma.example",
                      "127.0.0.1:" + std::to_string(port)});
        sourceOk = sourceOk && source.Started() && source.Wait() == 0;
    }
    const double theirs = std::chrono::duration<double>(Clock::now() - sourceStart).count();

    const size_t stored = storedCount(work / "store");
    std::printf("messages: %d (%.1f MB), delivered by DeliverQueue: %d in %d passes, stored by the sink: %zu\n",
                kMessages, bytes / 1e6, report.delivered, report.passes, stored);
    std::printf("DeliverQueue:  %8.1f messages/s  (%.2f s)\n", kMessages / ours, ours);
    if (sourceOk)
        std::printf("smtp-source:   %8.1f messages/s  (%.2f s)\n", kMessages / theirs, theirs);
    else
        std::printf("smtp-source:   failed (%s)\n", smtpSource.c_str());
    if (sourceOk) std::printf("ratio DeliverQueue / smtp-source: %.2f\n", theirs / ours);
    std::error_code ignored;
    fs::current_path(fs::temp_directory_path());
    fs::remove_all(work, ignored);
    return report.delivered == kMessages && sourceOk ? 0 : 1;
}
