#pragma once
// A TLS client connection (implicit TLS: POP3S, IMAPS). The handshake starts
// as soon as TCP stands and completes during the first read or send; a
// connection made with TlsStart::OnRequest talks plain TCP until StartTls()
// (SMTP STARTTLS). Unless
// the account turned SSL_verify off, the server must present a chain that
// leads to the system trust store (or Advanced/CA_File) and names the host;
// otherwise the connection ends with a log line giving the reason.
#include <openssl/ssl.h>

#include <memory>
#include <string>

#include "net/socket/ConnectionOptions.h"
#include "net/socket/ccLineSocket.h"

namespace korvex {

struct SslCtxFree {
    void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
struct SslFree {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
};

// When the handshake starts: at connect, or when the conversation asks for it.
enum class TlsStart { AtConnect, OnRequest };

class ccSSLSocket : public ccLineSocket {
public:
    static constexpr size_t kReceiveChunk = 4096;

    explicit ccSSLSocket(ConnectionOptions options = {}, TlsStart start = TlsStart::AtConnect);
    ~ccSSLSocket() override;

    // Options and start for the next Connect (a connection that stands keeps its own).
    void SetOptions(ConnectionOptions options, TlsStart start) {
        options_ = std::move(options);
        start_ = start;
    }
    // Starts TLS on the plain connection (after the server agreed to
    // STARTTLS). Throws ccException naming the reason when the handshake or
    // the certificate check fails; the connection is closed then.
    void StartTls();
    // True once TLS is in force (the handshake may still be under way).
    bool TlsActive() const { return ssl_ != nullptr; }

    // The TLS version setting (0..5) of the mailbox.
    void SetTlsVersionSetting(int setting) { options_.sslConnectFlags = setting; }
    // True once the handshake has completed.
    bool HandshakeDone() const;

protected:
    IoResult receiveChunk(char* buffer, size_t size) override;
    size_t sendChunk(const char* buffer, size_t size) override;
    size_t chunkSize() const override { return ssl_ ? kReceiveChunk : kPlainChunk; }
    short readEvents() const override { return ssl_ ? wantEvents_ : ccLineSocket::readEvents(); }
    short writeEvents() const override { return ssl_ ? wantEvents_ : ccLineSocket::writeEvents(); }
    void afterConnect(const std::string& host, unsigned port) override;
    void beforeClose() override;

private:
    // Handles an SSL_read/SSL_write result <= 0; returns WouldBlock or throws.
    Io failure(int result, const char* operation);
    [[noreturn]] void fail(const std::string& reason);

    ConnectionOptions options_;
    TlsStart start_ = TlsStart::AtConnect;
    std::string host_;  // the name the certificate must carry
    std::unique_ptr<SSL_CTX, SslCtxFree> ctx_;
    std::unique_ptr<SSL, SslFree> ssl_;
    std::string peer_;  // host:port for log lines
    short wantEvents_ = 0x001;  // POLLIN
};

}  // namespace korvex
