/*
 * Runs a one-connection TLS server on a loopback port that the kernel picks. The constructor
 * binds, listens and builds the server context on the calling thread, so setup failures throw
 * there. A worker thread then accepts one client, completes the handshake, sends the greeting and
 * splits the decrypted stream into CRLF lines. Each line is recorded in received_ and answered by
 * the first matching prefix rule, and the line matching hangUpAfter ends the conversation with a
 * bare TCP FIN. Wait joins the thread and the destructor calls it; the worker fills received_
 * without a lock, so read it only after Wait returns.
 */
#include "support/TlsHangUpPeer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <memory>

#include "base/ccException.h"
#include "net/socket/ccSSLSocket.h"

namespace korvex::test {
namespace {

// Bounds both the wait for a client to connect and each blocking read: the 10000 ms become a 10 s
// SO_RCVTIMEO below.
constexpr int kWaitMilliseconds = 10000;

// Any load failure throws. With demandClientCertificate the protocol is capped at TLS 1.2 and a
// peer certificate is required, but the verify callback returns 1, so whatever certificate the
// client sends is accepted.
std::unique_ptr<SSL_CTX, SslCtxFree> serverContext(const TlsHangUpPeer::Options& options) {
    std::unique_ptr<SSL_CTX, SslCtxFree> ctx(SSL_CTX_new(TLS_server_method()));
    if (!ctx || SSL_CTX_use_certificate_chain_file(ctx.get(), options.certFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx.get(), options.keyFile.c_str(), SSL_FILETYPE_PEM) != 1)
        throw ccException("TlsHangUpPeer: cannot load " + options.certFile + " / " + options.keyFile);
    if (options.demandClientCertificate) {
        SSL_CTX_set_max_proto_version(ctx.get(), TLS1_2_VERSION);
        SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
                           [](int, X509_STORE_CTX*) { return 1; });
    }
    return ctx;
}

}  // namespace

TlsHangUpPeer::TlsHangUpPeer(Options options) : options_(std::move(options)) {
    listenFd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The address was bound with port 0, so the kernel chose a free port; getsockname reads back
    // which one.
    socklen_t length = sizeof address;
    if (!listenFd_ || ::bind(listenFd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listenFd_.get(), 4) != 0 ||
        ::getsockname(listenFd_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw ccException(errnoText("listen", "127.0.0.1:0"));
    port_ = ntohs(address.sin_port);
    auto ctx = serverContext(options_);  // a bad certificate fails here, not on the thread
    // The context moves into a shared_ptr owned by the lambda, so it lives as long as the thread
    // needs it. The lambda also captures this, so the object must outlive the thread, which the
    // joining destructor provides.
    thread_ = std::thread([this, shared = std::shared_ptr<SSL_CTX>(ctx.release(), SslCtxFree())] {
        pollfd ready{listenFd_.get(), POLLIN, 0};
        // If no client arrives within 10 s, or poll fails, the thread ends quietly and Received()
        // stays empty.
        if (::poll(&ready, 1, kWaitMilliseconds) != 1) return;
        UniqueFd fd{::accept4(listenFd_.get(), nullptr, nullptr, SOCK_CLOEXEC)};
        if (!fd) return;
        // Without this read time-out, a client that stops talking would block SSL_read forever,
        // and with it Wait and the destructor.
        timeval limit{kWaitMilliseconds / 1000, 0};
        ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        std::unique_ptr<SSL, SslFree> ssl(SSL_new(shared.get()));
        SSL_set_fd(ssl.get(), fd.get());
        if (SSL_accept(ssl.get()) != 1) return;  // the client gets the alert
        if (!options_.greeting.empty()) SSL_write(ssl.get(), options_.greeting.data(), static_cast<int>(options_.greeting.size()));
        std::string pending;
        char buffer[4096];
        for (int n; (n = SSL_read(ssl.get(), buffer, sizeof buffer)) > 0;) {
            pending.append(buffer, static_cast<size_t>(n));
            // Complete CRLF lines are consumed from the front, and a partial line stays in pending
            // until more bytes arrive. For example, reads of "US" and then "ER a\r\nPA" give the
            // line "USER a" and leave "PA". Bytes that never get a CRLF are never recorded.
            for (size_t end; (end = pending.find("\r\n")) != std::string::npos; pending.erase(0, end + 2)) {
                const std::string line = pending.substr(0, end);
                received_.push_back(line);
                // Rules are tried in order and only the first matching prefix replies; a line that
                // matches no rule gets no answer.
                for (const auto& [prefix, reply] : options_.replies)
                    if (line.starts_with(prefix)) {
                        SSL_write(ssl.get(), reply.data(), static_cast<int>(reply.size()));
                        break;
                    }
                // Checked after the reply is written, so the client has the reply before the FIN.
                if (!options_.hangUpAfter.empty() && line.starts_with(options_.hangUpAfter)) {
                    // FIN right behind the reply record, and no close_notify:
                    // SSL_free below sends nothing.
                    ::shutdown(fd.get(), SHUT_WR);
                    return;
                }
            }
        }
    });
}

TlsHangUpPeer::~TlsHangUpPeer() { Wait(); }

void TlsHangUpPeer::Wait() {
    if (thread_.joinable()) thread_.join();
}

}  // namespace korvex::test
