// A TCP proxy on 127.0.0.1 that holds every chunk for a fixed one-way delay in
// each direction, keeping order and throughput: a provider 10-80 ms away, on
// a machine without tc netem. Each direction of each connection has a reader
// that stamps chunks and a writer that sends them when they are due, so the
// delay is added once per chunk and never per byte.
//
//   delay_proxy TARGET_PORT [ONE_WAY_MS=10] [LISTEN_PORT=0]
//
// Prints "port N" on standard output once it listens, then serves until killed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/DurableFile.h"
#include "base/UniqueFd.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Chunk {
    Clock::time_point due;
    std::string bytes;  // empty: the sender closed its side
};

// One direction: bytes read from `from` reach `to` one delay later.
class DelayedPipe {
public:
    DelayedPipe(int from, int to, std::chrono::milliseconds delay) : from_(from), to_(to), delay_(delay) {}

    void Run() {
        std::thread writer([this] { writeLoop(); });
        readLoop();
        writer.join();
    }

private:
    void readLoop() {
        std::string buffer(256 * 1024, '\0');
        for (;;) {
            const ssize_t n = ::read(from_, buffer.data(), buffer.size());
            if (n < 0 && errno == EINTR) continue;
            push(Chunk{Clock::now() + delay_, n > 0 ? buffer.substr(0, static_cast<size_t>(n)) : std::string()});
            if (n <= 0) return;
        }
    }

    void writeLoop() {
        for (;;) {
            Chunk chunk;
            {
                std::unique_lock lock(lock_);
                ready_.wait(lock, [this] { return !queue_.empty(); });
                chunk = std::move(queue_.front());
                queue_.pop_front();
            }
            std::this_thread::sleep_until(chunk.due);
            if (chunk.bytes.empty() || !korvex::WriteAll(to_, chunk.bytes)) {
                ::shutdown(to_, SHUT_WR);
                ::shutdown(from_, SHUT_RD);
                return;
            }
        }
    }

    void push(Chunk chunk) {
        {
            std::lock_guard guard(lock_);
            queue_.push_back(std::move(chunk));
        }
        ready_.notify_one();
    }

    int from_;
    int to_;
    std::chrono::milliseconds delay_;
    std::mutex lock_;  // guards queue_
    std::condition_variable ready_;
    std::deque<Chunk> queue_;
};

korvex::UniqueFd connectTo(uint16_t port) {
    korvex::UniqueFd fd{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (!fd || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return {};
    return fd;
}

void setNoDelay(int fd) {
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

void serve(korvex::UniqueFd client, uint16_t targetPort, std::chrono::milliseconds delay) {
    korvex::UniqueFd server = connectTo(targetPort);
    if (!server) return;
    // the proxy must not add waits of its own: the delay is the only one
    setNoDelay(client.get());
    setNoDelay(server.get());
    DelayedPipe up(client.get(), server.get(), delay);
    DelayedPipe down(server.get(), client.get(), delay);
    std::thread upstream([&] { up.Run(); });
    down.Run();
    upstream.join();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: delay_proxy TARGET_PORT [ONE_WAY_MS=10] [LISTEN_PORT=0]\n");
        return 2;
    }
    const auto targetPort = static_cast<uint16_t>(std::atoi(argv[1]));
    const std::chrono::milliseconds delay(argc > 2 ? std::atoi(argv[2]) : 10);
    const auto listenPort = static_cast<uint16_t>(argc > 3 ? std::atoi(argv[3]) : 0);

    korvex::UniqueFd listener{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    const int on = 1;
    ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(listenPort);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener.get(), 64) != 0 ||
        ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        std::perror("delay_proxy: listen");
        return 1;
    }
    std::printf("port %u\n", ntohs(address.sin_port));
    std::fflush(stdout);
    for (;;) {
        korvex::UniqueFd client{::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC)};
        if (!client) continue;
        std::thread(serve, std::move(client), targetPort, delay).detach();
    }
}
