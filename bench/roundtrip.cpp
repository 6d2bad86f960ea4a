// Command/reply round trips on loopback against a small echo peer: the
// connection layer (non-blocking socket, reactor waits) against the same
// exchange on a plain blocking socket. The ratio should be close to 1; a
// layer that slept 100 ms per wait would manage about 10 per second.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "net/socket/ccSocket.h"

namespace {

// Both measurements use this count, so their rates are comparable.
constexpr int kRoundTrips = 10000;

// Answers every CR LF line with "+OK " and the line, for one connection at a time.
class EchoPeer {
public:
    // The zero-initialised address leaves the port at 0, so the kernel picks one and getsockname
    // reads it back. A failing bind or listen ends the process.
    EchoPeer() {
        listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(listen_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(listen_, 4) != 0) {
            std::perror("echo peer");
            std::exit(1);
        }
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        // The thread starts only after port_ is set, and serve() reads only listen_.
        thread_ = std::thread([this] { serve(); });
    }
    // Shutting down the listening socket makes the blocking accept fail, so serve() returns and
    // join can finish.
    ~EchoPeer() {
        ::shutdown(listen_, SHUT_RDWR);
        ::close(listen_);
        thread_.join();
    }
    unsigned Port() const { return port_; }

private:
    void serve() {
        for (;;) {
            const int fd = ::accept(listen_, nullptr, nullptr);
            // A failing accept, as after the shutdown in the destructor, ends the thread.
            if (fd < 0) return;
            int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            std::string pending;
            char buffer[4096];
            for (;;) {
                const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
                if (n <= 0) break;
                pending.append(buffer, static_cast<size_t>(n));
                std::string replies;
                // Only complete lines are answered, and a partial line waits in pending. For
                // example, "NOOP 1\r\nNO" gets "+OK NOOP 1\r\n" and leaves "NO".
                for (size_t end; (end = pending.find("\r\n")) != std::string::npos; pending.erase(0, end + 2))
                    replies += "+OK " + pending.substr(0, end + 2);
                if (!replies.empty()) ::send(fd, replies.data(), replies.size(), MSG_NOSIGNAL);
            }
            ::close(fd);
        }
    }

    int listen_;
    unsigned port_;
    std::thread thread_;
};

// The process exits with 1 when the connection fails and with 2 when a reply does not start with
// "+OK".
double layerRoundTrips(unsigned port) {
    korvex::ccSocket socket;
    socket.SetTimeout(10);
    socket.Create();
    if (!socket.Connect("127.0.0.1", port)) std::exit(1);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kRoundTrips; ++i) {
        socket.SendLine("NOOP " + std::to_string(i) + "\r\n");
        if (socket.ReadReply().compare(0, 3, "+OK") != 0) std::exit(2);
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    socket.Close();
    return kRoundTrips / took.count();
}

// The same exchange on a plain blocking socket. It reads until a CR LF arrives and exits with 3
// when the peer closes or recv fails. The reply text itself is not checked.
double blockingRoundTrips(unsigned port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) std::exit(1);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::string pending;
    char buffer[4096];
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kRoundTrips; ++i) {
        const std::string command = "NOOP " + std::to_string(i) + "\r\n";
        ::send(fd, command.data(), command.size(), MSG_NOSIGNAL);
        size_t end;
        while ((end = pending.find("\r\n")) == std::string::npos) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) std::exit(3);
            pending.append(buffer, static_cast<size_t>(n));
        }
        pending.erase(0, end + 2);
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    ::close(fd);
    return kRoundTrips / took.count();
}

}  // namespace

int main() {
    EchoPeer peer;
    // The first run's result is discarded.
    blockingRoundTrips(peer.Port());  // warm up
    const double blocking = blockingRoundTrips(peer.Port());
    const double layer = layerRoundTrips(peer.Port());
    std::printf("%d round trips on loopback\n", kRoundTrips);
    std::printf("  blocking socket:   %10.0f round trips/s\n", blocking);
    std::printf("  connection layer:  %10.0f round trips/s\n", layer);
    // A value near 1 means the connection layer adds little over a plain blocking socket.
    std::printf("  ratio layer/blocking: %.2f\n", layer / blocking);
    return 0;
}
