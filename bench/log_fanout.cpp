// The cost of following the log: 200,000 log lines written with no follower,
// with two log socket clients that read, and with a third that never reads.
// Reports lines per second and the slowest single line: a client that stops
// reading must not make the writer wait.
//
//   bench_log_fanout [lines, default 200000]
#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/UniqueFd.h"
#include "log/LogWriter.h"
#include "log/pipe/LogSocketServer.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using korvex::UniqueFd;

namespace {

// Connect failure is only reported with perror; the descriptor is still returned, so a run can go
// on with a client that never joined.
UniqueFd connectTo(const std::string& path) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) std::perror("connect");
    return fd;
}

struct Result {
    double linesPerSecond;
    double slowestMs;
};

// Each Line call is timed on its own and only the maximum is kept; the rate uses the wall time of
// the whole loop, so 200,000 lines in 0.5 s gives 400,000 lines/s.
Result writeLines(korvex::LogWriter& log, int lines) {
    const std::string text = "Mail von <sender@example.org> an <user@firma.de> Betreff: a subject of some length";
    double slowest = 0;
    const auto start = Clock::now();
    for (int i = 0; i < lines; ++i) {
        const auto before = Clock::now();
        log.Line(text);
        slowest = std::max(slowest, std::chrono::duration<double, std::milli>(Clock::now() - before).count());
    }
    return {lines / std::chrono::duration<double>(Clock::now() - start).count(), slowest};
}

// The server thread adds a client once it has sent the backlog.
void waitForClients(korvex::LogWriter& log, size_t count) {
    // Polls every millisecond, at most 5000 times (about 5 s), and returns silently even if fewer
    // clients than count were added.
    for (int i = 0; i < 5000 && log.PipeClientCount() < count; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void report(const char* name, Result r) {
    std::printf("%-34s %10.0f lines/s   slowest line %7.3f ms\n", name, r.linesPerSecond, r.slowestMs);
}

}  // namespace

int main(int argc, char** argv) {
    // Line-buffered, so each report appears at once even when stdout is a pipe.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const int lines = argc > 1 ? std::atoi(argv[1]) : 200000;
    const fs::path folder = fs::temp_directory_path() / ("korvex-bench-fanout-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    {
        korvex::LogWriter log(folder.string());
        // Baseline, measured before the socket server exists.
        report("no follower", writeLines(log, lines));

        korvex::LogSocketServer server(log);
        server.Start(folder.string(), nullptr);
        std::atomic<bool> done{false};
        std::vector<std::thread> readers;
        std::vector<UniqueFd> clients;
        for (int i = 0; i < 2; ++i) clients.push_back(connectTo(server.SocketPath()));
        for (auto& client : clients)
            readers.emplace_back([&done, fd = client.get()] {
                char buffer[65536];
                while (!done && ::recv(fd, buffer, sizeof buffer, 0) > 0) {}
            });
        // Without this wait the timed run could start before the server has added both clients.
        waitForClients(log, 2);
        report("two reading clients", writeLines(log, lines));
        std::printf("  clients left: %zu of 2 (a reader that lags 1 MiB behind is dropped)\n", log.PipeClientCount());

        // Counted after the two-reader run, since a lagging reader may already have been dropped;
        // the stalled client is expected on top of this.
        const size_t readersLeft = log.PipeClientCount();
        // Never read from; it stays open until the end of the scope.
        UniqueFd stalled = connectTo(server.SocketPath());
        waitForClients(log, readersLeft + 1);
        report("reading clients and one stalled", writeLines(log, lines));
        std::printf("  clients left: %zu (the stalled one dropped: %s)\n", log.PipeClientCount(),
                    log.PipeClientCount() < readersLeft + 1 ? "yes" : "no");
        done = true;
        // Shutting the sockets down makes any recv blocked on them return, so the reader threads
        // can be joined below.
        for (auto& client : clients) ::shutdown(client.get(), SHUT_RDWR);
        server.Stop();
        for (auto& reader : readers) reader.join();
    }
    fs::remove_all(folder);
    return 0;
}
