/*
 * Adds TLS to the line socket. afterConnect records the peer, then either starts the handshake at
 * once or leaves the socket plain until StartTls is called. StartTls builds a fresh context and
 * SSL object over the existing descriptor, sets up certificate and host checks, and sends the
 * first handshake message; the rest of the handshake runs inside receiveChunk and sendChunk. Every
 * SSL_read or SSL_write result of zero or less goes through failure. failure stores in wantEvents_
 * the poll event OpenSSL needs next, which readEvents and writeEvents hand to the waits, or it
 * ends the connection through a close or through fail. While ssl_ is null, an OnRequest connection
 * uses the plain recv/send paths.
 */
#include "net/socket/ccSSLSocket.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <poll.h>

#include "log/Catalogue.h"
#include "log/LogWriter.h"
#include "base/ccException.h"
#include "net/socket/TlsOptions.h"

namespace korvex {

namespace {

// The 16-byte buffer holds either an IPv4 or an IPv6 result. An IP literal is checked against the
// certificate's IP entries and gets no SNI, because SNI carries only host names.
bool isIpLiteral(const std::string& host) {
    unsigned char buffer[16];
    return ::inet_pton(AF_INET, host.c_str(), buffer) == 1 || ::inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

// Drains this thread's OpenSSL error queue, oldest first, into one text. It is empty when the
// queue held nothing, and it leaves the queue empty.
std::string openSslErrors() {
    std::string text;
    while (unsigned long code = ERR_get_error()) {
        char buffer[256];
        ERR_error_string_n(code, buffer, sizeof buffer);
        if (!text.empty()) text += "; ";
        text += buffer;
    }
    return text;
}

}  // namespace

ccSSLSocket::ccSSLSocket(ConnectionOptions options, TlsStart start) : options_(std::move(options)), start_(start) {}

ccSSLSocket::~ccSSLSocket() { ssl_.reset(); }

bool ccSSLSocket::HandshakeDone() const { return ssl_ && SSL_is_init_finished(ssl_.get()); }

// Resetting ssl_ makes TlsActive false, so later receives report Closed and sends throw. The SSL
// object is freed without sending close_notify.
void ccSSLSocket::fail(const std::string& reason) {
    const std::string text = "TLS connection to " + peer_ + " failed: " + reason;
    LogLine(text);
    ssl_.reset();
    closed_ = true;
    throw ccException(text);
}

// Drops any SSL object left from an earlier connection, so a reconnect starts either plain or with
// a new handshake.
void ccSSLSocket::afterConnect(const std::string& host, unsigned port) {
    peer_ = host + ":" + std::to_string(port);
    host_ = host;
    ssl_.reset();
    if (start_ == TlsStart::AtConnect) StartTls();
}

void ccSSLSocket::StartTls() {
    if (!fd_ || closed_) throw ccException(CatalogueText(Text::ConnectionClosed));
    // Bytes that came before the handshake were not protected by it: a man
    // in the middle may have put them there (a reply injected after STARTTLS).
    if (!lines_.PartialEmpty() || lines_.HasLine()) fail("plain text received before the TLS handshake");
    const std::string& host = host_;
    // Clears stale errors so that openSslErrors reports only what this setup produced.
    ERR_clear_error();
    // A new context is built for each start, so options changed through SetOptions apply to the
    // next handshake.
    ctx_.reset(SSL_CTX_new(TLS_client_method()));
    if (!ctx_) fail(openSslErrors());
    // SSL_OP_IGNORE_UNEXPECTED_EOF makes an end of stream without close_notify surface as
    // SSL_ERROR_ZERO_RETURN, which failure treats as a plain close.
    SSL_CTX_set_options(ctx_.get(), SSL_OP_ALL | SSL_OP_IGNORE_UNEXPECTED_EOF | TlsVersionOptions(options_.sslConnectFlags, host,
                                                                   options_.tlsProviderDomain));
    if (options_.sslVerify) {
        const bool loaded = options_.caFile.empty()
                                ? SSL_CTX_set_default_verify_paths(ctx_.get()) == 1
                                : SSL_CTX_load_verify_locations(ctx_.get(), options_.caFile.c_str(), nullptr) == 1;
        if (!loaded) fail("cannot load trusted certificates from " +
                          (options_.caFile.empty() ? std::string("the system store") : options_.caFile) + ": " +
                          openSslErrors());
        // With no callback, a chain that fails verification aborts the handshake. Chains deeper
        // than 10 certificates are refused.
        SSL_CTX_set_verify(ctx_.get(), SSL_VERIFY_PEER, nullptr);
        SSL_CTX_set_verify_depth(ctx_.get(), 10);
    } else {
        SSL_CTX_set_verify(ctx_.get(), SSL_VERIFY_NONE, nullptr);
    }
    ssl_.reset(SSL_new(ctx_.get()));
    if (!ssl_) fail(openSslErrors());
    // Partial writes let SSL_write take fewer bytes than offered, which matches sendChunk's
    // contract. The moving-buffer mode lets a retry after WANT_WRITE pass a different pointer.
    SSL_set_mode(ssl_.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_set_fd(ssl_.get(), fd_.get());
    if (isIpLiteral(host)) {
        if (options_.sslVerify) X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_.get()), host.c_str());
    } else {
        SSL_set_tlsext_host_name(ssl_.get(), host.c_str());
        if (options_.sslVerify) SSL_set1_host(ssl_.get(), host.c_str());
    }
    SSL_set_connect_state(ssl_.get());
    // Send the ClientHello now; the rest completes in the first read.
    const int result = SSL_do_handshake(ssl_.get());
    if (result <= 0) failure(result, "handshake");
}

// Example: SSL_read returns -1 with SSL_ERROR_WANT_WRITE during the handshake. wantEvents_ becomes
// POLLOUT, so the next read wait polls for writability, and the call returns WouldBlock.
ccLineSocket::Io ccSSLSocket::failure(int result, const char* operation) {
    switch (SSL_get_error(ssl_.get(), result)) {
        case SSL_ERROR_WANT_READ:
            wantEvents_ = POLLIN;
            return Io::WouldBlock;
        case SSL_ERROR_WANT_WRITE:
            wantEvents_ = POLLOUT;
            return Io::WouldBlock;
        case SSL_ERROR_ZERO_RETURN:
            return Io::Closed;
        default:
            break;
    }
    // While the handshake is unfinished, an error throws with its reason. The verify result is
    // checked first because it is the more specific cause.
    if (!SSL_is_init_finished(ssl_.get())) {
        // The verify text only for a verify failure: with SSL_verify 0 the
        // result is recorded but never the reason a handshake failed.
        const long verify = SSL_get_verify_result(ssl_.get());
        if (options_.sslVerify && verify != X509_V_OK)
            fail(std::string("certificate verify failed: ") + X509_verify_cert_error_string(verify));
        const std::string errors = openSslErrors();
        if (!errors.empty()) fail(std::string(operation) + ": " + errors);
    }
    // After the handshake an end of stream without close_notify is how many
    // servers hang up after their last reply: a peer close like any other.
    ERR_clear_error();
    // An unfinished handshake that left no queued error also ends up here, as a close.
    return Io::Closed;  // the peer dropped the connection
}

ccLineSocket::IoResult ccSSLSocket::receiveChunk(char* buffer, size_t size) {
    // Without TLS, an OnRequest socket still reads plaintext before StartTls. An AtConnect socket
    // whose SSL object was dropped reports a close.
    if (!ssl_) return start_ == TlsStart::OnRequest ? receivePlain(buffer, size) : IoResult{Io::Closed, 0};
    ERR_clear_error();
    const int n = SSL_read(ssl_.get(), buffer, static_cast<int>(size));
    if (n > 0) {
        // Success re-arms POLLIN, so the next wait waits for data again.
        wantEvents_ = POLLIN;
        return {Io::Data, static_cast<size_t>(n)};
    }
    return {failure(n, "read"), 0};
}

size_t ccSSLSocket::sendChunk(const char* buffer, size_t size) {
    if (!ssl_ && start_ == TlsStart::OnRequest) return sendPlain(buffer, size);
    if (!ssl_) throw ccException(CatalogueText(Text::ConnectionClosed));
    ERR_clear_error();
    const int n = SSL_write(ssl_.get(), buffer, static_cast<int>(size));
    if (n > 0) {
        wantEvents_ = POLLIN;
        return static_cast<size_t>(n);
    }
    // This is the default for a write that took nothing; failure overwrites it with POLLIN when
    // the handshake first needs to read.
    wantEvents_ = POLLOUT;
    // A write that must wait for the handshake: the caller polls and retries.
    if (failure(n, "write") == Io::WouldBlock) return 0;
    // Any outcome other than WouldBlock, meaning a close, ends the connection.
    closed_ = true;
    throw ccException(CatalogueText(Text::ConnectionClosed));
}

void ccSSLSocket::beforeClose() {
    // Shutdown is only attempted after a completed handshake. Its result is ignored, and the
    // peer's close_notify is not awaited.
    if (ssl_ && SSL_is_init_finished(ssl_.get())) SSL_shutdown(ssl_.get());  // best effort close_notify
    ssl_.reset();
}

}  // namespace korvex
