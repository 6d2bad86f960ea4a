#pragma once
// A TLS client connection (implicit TLS: POP3S, IMAPS). The handshake starts
// as soon as TCP stands and completes during the first read or send. Unless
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

class ccSSLSocket : public ccLineSocket {
public:
    static constexpr size_t kReceiveChunk = 4096;

    explicit ccSSLSocket(ConnectionOptions options = {});
    ~ccSSLSocket() override;

    // The TLS version setting (0..5) of the mailbox.
    void SetTlsVersionSetting(int setting) { options_.sslConnectFlags = setting; }
    // True once the handshake has completed.
    bool HandshakeDone() const;

protected:
    IoResult receiveChunk(char* buffer, size_t size) override;
    size_t sendChunk(const char* buffer, size_t size) override;
    size_t chunkSize() const override { return kReceiveChunk; }
    short readEvents() const override { return wantEvents_; }
    short writeEvents() const override { return wantEvents_; }
    void afterConnect(const std::string& host, unsigned port) override;
    void beforeClose() override;

private:
    // Handles an SSL_read/SSL_write result <= 0; returns WouldBlock or throws.
    Io failure(int result, const char* operation);
    [[noreturn]] void fail(const std::string& reason);

    ConnectionOptions options_;
    std::unique_ptr<SSL_CTX, SslCtxFree> ctx_;
    std::unique_ptr<SSL, SslFree> ssl_;
    std::string peer_;  // host:port for log lines
    short wantEvents_ = 0x001;  // POLLIN
};

}  // namespace korvex
