/*
 * Serves scripted TCP sessions on a loopback port from one background thread, which starts at the
 * end of the constructor. run accepts one connection per script, in order, and hands it to play.
 * play walks the steps, pulling bytes through readMore and pushing them through sendBytes; both go
 * through ssl_ once startTls has built a session. Received lines, raw bytes and failure texts are
 * shared with the test thread under lock_. The destructor sets stop_, which the poll and sleep
 * loops check between short waits, then joins the thread.
 */
#include "support/ScriptedPeer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <regex>
#include <stdexcept>

namespace korvex::test {

// One session with default options: IPv4, no TLS and a 10-second step time-out.
ScriptedPeer::ScriptedPeer(Script script) : ScriptedPeer(std::vector<Script>{std::move(script)}, Options{}) {}

ScriptedPeer::ScriptedPeer(std::vector<Script> sessions, Options options)
    : sessions_(std::move(sessions)), options_(std::move(options)) {
    // The TLS context is built before any socket exists; a certificate or key that fails to load
    // throws.
    if (!options_.certFile.empty()) {
        tls_.reset(SSL_CTX_new(TLS_server_method()));
        if (!tls_ || SSL_CTX_use_certificate_chain_file(tls_.get(), options_.certFile.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(tls_.get(), options_.keyFile.c_str(), SSL_FILETYPE_PEM) != 1)
            throw std::runtime_error("ScriptedPeer: cannot load " + options_.certFile);
    }
    const int family = options_.ipv6 ? AF_INET6 : AF_INET;
    listenFd_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0) throw std::runtime_error("ScriptedPeer: socket failed");
    int one = 1;
    ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_storage address{};
    socklen_t length;
    if (options_.ipv6) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
        in6->sin6_family = AF_INET6;
        in6->sin6_addr = in6addr_loopback;
        length = sizeof(sockaddr_in6);
    } else {
        auto* in = reinterpret_cast<sockaddr_in*>(&address);
        in->sin_family = AF_INET;
        in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        length = sizeof(sockaddr_in);
    }
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(listenFd_, 8) != 0) {
        ::close(listenFd_);
        throw std::runtime_error("ScriptedPeer: bind/listen failed");
    }
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length);
    // The address was zero-initialised, so bind took port 0 and the kernel chose a free port;
    // getsockname reads it back in network byte order, e.g. bytes 0x9C 0x40 give 40000.
    port_ = ntohs(options_.ipv6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                                : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
    // The thread starts last because run reads listenFd_ and options_.
    thread_ = std::thread([this] { run(); });
}

ScriptedPeer::~ScriptedPeer() {
    // Setting stop_ ends the current accept or read wait within one 20 ms poll, instead of after a
    // full step time-out.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(listenFd_);
}

// Wait does not set stop_, so it returns only when every script has played or a wait has timed
// out.
void ScriptedPeer::Wait() {
    if (thread_.joinable()) thread_.join();
}

void ScriptedPeer::fail(std::string text) {
    std::lock_guard<std::mutex> guard(lock_);
    failures_.push_back(std::move(text));
}

std::vector<std::string> ScriptedPeer::Received() const {
    std::lock_guard<std::mutex> guard(lock_);
    return received_;
}

std::string ScriptedPeer::ReceivedBytes() const {
    std::lock_guard<std::mutex> guard(lock_);
    return receivedBytes_;
}

std::vector<std::string> ScriptedPeer::Failures() const {
    std::lock_guard<std::mutex> guard(lock_);
    return failures_;
}

void ScriptedPeer::run() {
    for (const Script& script : sessions_) {
        int fd = -1;
        // Each session gets one step time-out to connect; polling in 20 ms slices lets stop_ end
        // the wait early.
        const auto giveUp = std::chrono::steady_clock::now() + options_.stepTimeout;
        while (fd < 0 && !stop_ && std::chrono::steady_clock::now() < giveUp) {
            pollfd p{listenFd_, POLLIN, 0};
            if (::poll(&p, 1, 20) > 0) fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        }
        if (fd < 0) {
            // A missing connection also drops the sessions still to come; after a stop, nothing is
            // recorded as a failure.
            if (!stop_) fail("no connection from the client");
            return;
        }
        ++accepted_;
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // With implicitTls the handshake comes before the first step; otherwise TLS begins only at
        // a StartTls step.
        if (!options_.implicitTls || startTls(fd))
            play(fd, script);
        else
            fail("TLS handshake failed");
        // The TLS session is freed for each connection, so the next one starts in plain text.
        ssl_.reset();
        ::close(fd);
    }
}

// Reads whatever arrives next: 1 when bytes came, 0 when the client closed,
// -1 on the step time-out or stop.
int ScriptedPeer::readMore(int fd, std::string& buffer) {
    // The deadline restarts with every call, so it limits the silence before the next chunk, not
    // the length of a whole step.
    const auto giveUp = std::chrono::steady_clock::now() + options_.stepTimeout;
    while (!stop_ && std::chrono::steady_clock::now() < giveUp) {
        pollfd p{fd, POLLIN, 0};
        // Decrypted bytes may wait inside the TLS layer with nothing on the socket.
        if (!(ssl_ && SSL_pending(ssl_.get()) > 0) && ::poll(&p, 1, 20) <= 0) continue;
        char chunk[65536];
        const ssize_t n = ssl_ ? SSL_read(ssl_.get(), chunk, sizeof chunk) : ::recv(fd, chunk, sizeof chunk, 0);
        // A read error is treated like a clean close by the client.
        if (n <= 0) return 0;
        buffer.append(chunk, static_cast<size_t>(n));
        std::lock_guard<std::mutex> guard(lock_);
        // receivedBytes_ keeps every byte as it arrives, including bytes that no step has consumed
        // yet.
        receivedBytes_.append(chunk, static_cast<size_t>(n));
        return 1;
    }
    return -1;
}

bool ScriptedPeer::sendBytes(int fd, const char* bytes, size_t size) {
    if (ssl_) return SSL_write(ssl_.get(), bytes, static_cast<int>(size)) == static_cast<int>(size);
    // MSG_NOSIGNAL makes a send to a client that has closed return an error instead of raising
    // SIGPIPE in the test process.
    return ::send(fd, bytes, size, MSG_NOSIGNAL) == static_cast<ssize_t>(size);
}

bool ScriptedPeer::startTls(int fd) {
    if (!tls_) return false;
    const auto limit = std::chrono::duration_cast<std::chrono::microseconds>(options_.stepTimeout).count();
    // SO_RCVTIMEO limits each blocking receive during the handshake to the step time-out, e.g.
    // 1500 ms becomes {1, 500000}.
    timeval wait{static_cast<time_t>(limit / 1000000), static_cast<suseconds_t>(limit % 1000000)};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    ssl_.reset(SSL_new(tls_.get()));
    SSL_set_fd(ssl_.get(), fd);
    if (SSL_accept(ssl_.get()) == 1) return true;
    // Cleared so that readMore and sendBytes do not use a session whose handshake failed.
    ssl_.reset();
    return false;
}

void ScriptedPeer::play(int fd, const Script& script) {
    std::string buffer;  // received, not yet consumed by a step
    // Records each line that ends in CR LF; text after the last CR LF is not recorded.
    auto recordLines = [this](const std::string& text) {
        std::lock_guard<std::mutex> guard(lock_);
        size_t start = 0;
        for (size_t end = text.find("\r\n"); end != std::string::npos; end = text.find("\r\n", start)) {
            received_.push_back(text.substr(start, end - start));
            start = end + 2;
        }
    };
    for (const Step& step : script) {
        if (stop_) return;
        switch (step.kind) {
            case Step::Kind::Expect: {
                size_t end;
                // Bytes after the line stay in buffer for later steps, e.g. "USER a\r\nPASS b\r\n"
                // arriving at once serves two Expect steps.
                while ((end = buffer.find("\r\n")) == std::string::npos)
                    if (readMore(fd, buffer) != 1) {
                        fail("expected a line matching /" + step.text + "/, got end of input after \"" + buffer + "\"");
                        return;
                    }
                const std::string line = buffer.substr(0, end);
                buffer.erase(0, end + 2);
                recordLines(line + "\r\n");
                // A mismatch is recorded but the script goes on; only end of input or a time-out
                // stops it.
                if (!std::regex_match(line, std::regex(step.text)))
                    fail("expected a line matching /" + step.text + "/, got \"" + line + "\"");
                break;
            }
            case Step::Kind::ReadUntil: {
                size_t end;
                while ((end = buffer.find(step.text)) == std::string::npos)
                    if (readMore(fd, buffer) != 1) {
                        fail("expected input ending in \"" + step.text + "\"");
                        return;
                    }
                // Recorded through the terminator; e.g. with "\r\n.\r\n" the message lines and the
                // "." line all go into Received.
                recordLines(buffer.substr(0, end + step.text.size()));
                buffer.erase(0, end + step.text.size());
                break;
            }
            case Step::Kind::Send:
                if (!sendBytes(fd, step.text.data(), step.text.size()))
                    fail("could not send \"" + step.text + "\"");
                break;
            case Step::Kind::Trickle:
                for (const char c : step.text) {
                    std::this_thread::sleep_for(step.delay);
                    // A stop or a failed send ends the session without a failure entry.
                    if (stop_ || !sendBytes(fd, &c, 1)) return;
                }
                break;
            case Step::Kind::Sleep: {
                const auto until = std::chrono::steady_clock::now() + step.delay;
                while (!stop_ && std::chrono::steady_clock::now() < until)
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                break;
            }
            case Step::Kind::Close:
                return;
            case Step::Kind::StartTls:
                // Bytes already buffered arrived in plain text after the go-ahead, which counts as
                // a failure.
                if (!buffer.empty()) {
                    fail("plain text received before the TLS handshake: \"" + buffer + "\"");
                    return;
                }
                if (!startTls(fd)) {
                    fail("TLS handshake failed");
                    return;
                }
                break;
            case Step::Kind::ExpectClose:
                int result;
                while ((result = readMore(fd, buffer)) == 1) {
                }
                recordLines(buffer);
                // The loop ends when the client closes (0) or on a time-out or stop (-1); only a
                // close passes.
                if (result != 0) fail("the client did not close the connection");
                return;
        }
    }
}

}  // namespace korvex::test
