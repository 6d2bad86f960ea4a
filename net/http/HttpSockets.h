#pragma once
// The connections an HTTP fetch runs over. They are the connection layer's
// plain and TLS sockets with two additions: every received byte is kept
// exactly (the line buffer of the mail protocols turns NUL into blanks, which
// would spoil binary documents), and a TLS socket can first speak plain text
// to a proxy and start TLS once the proxy's CONNECT tunnel stands.
#include <cstddef>
#include <string>

#include "net/socket/ConnectionOptions.h"
#include "net/socket/ccSSLSocket.h"
#include "net/socket/ccSocket.h"

namespace korvex {

// Socket wraps ccSocket or HttpTunnelTlsSocket.
template <class Socket>
class RawReceiving : public Socket {
public:
    using Socket::Socket;

    // Waits until more bytes have arrived or the peer has closed; the bytes
    // are appended to Received(). Throws ccException 68 when nothing arrives
    // within the socket's time-out, and when the wait is aborted.
    void ReceiveMore();
    std::string& Received() { return received_; }
    bool PeerClosed() const { return this->closed_; }
    // Bytes beyond this many are left in the kernel until Received() shrinks.
    void SetReceiveLimit(size_t bytes) { limit_ = bytes; }

protected:
    typename Socket::IoResult receiveChunk(char* buffer, size_t size) override;

private:
    std::string received_;
    size_t limit_ = static_cast<size_t>(-1);
};

// TLS that starts either at once (direct) or when StartTls is called on a
// connection to a proxy that has opened a tunnel.
class HttpTunnelTlsSocket : public ccSSLSocket {
public:
    HttpTunnelTlsSocket(ConnectionOptions options, bool throughProxy)
        : ccSSLSocket(std::move(options)), plain_(throughProxy) {}
    // Starts the handshake with host (verified as named) on the open tunnel.
    void StartTls(const std::string& host, unsigned port);
    // True when the server ended the connection without TLS close_notify
    // after the handshake: what came may have been cut by a third party.
    bool UncleanClose() const { return uncleanClose_; }

protected:
    void afterConnect(const std::string& host, unsigned port) override;
    IoResult receiveChunk(char* buffer, size_t size) override;
    size_t sendChunk(const char* buffer, size_t size) override;
    short readEvents() const override;
    short writeEvents() const override;

private:
    bool plain_;  // still talking to the proxy
    bool uncleanClose_ = false;
};

using HttpPlainConnection = RawReceiving<ccSocket>;
using HttpTlsConnection = RawReceiving<HttpTunnelTlsSocket>;

}  // namespace korvex
