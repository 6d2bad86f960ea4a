#include "net/http/HttpSockets.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "base/ccException.h"
#include "log/Catalogue.h"
#include "net/socket/SocketClock.h"

namespace korvex {

template <class Socket>
void RawReceiving<Socket>::ReceiveMore() {
    Deadline idle(this->clock(), std::chrono::seconds(this->timeout_));
    const size_t before = received_.size();
    this->receiveStep();
    while (received_.size() == before && !this->closed_) {
        if (this->abort_ || idle.Expired()) throw ccException(CatalogueText(Text::ReplyTimeout));
        this->waitFor(this->readEvents(), idle.Remaining());
        this->receiveStep();
    }
}

template <class Socket>
typename Socket::IoResult RawReceiving<Socket>::receiveChunk(char* buffer, size_t size) {
    // Leaves further bytes queued in the kernel: the caller refuses the body
    // once it sees the limit passed, and must not be flooded first.
    if (received_.size() > limit_) return {Socket::Io::WouldBlock, 0};
    const typename Socket::IoResult result = Socket::receiveChunk(buffer, size);
    if (result.status != Socket::Io::Data) return result;
    received_.append(buffer, result.bytes);
    // Nothing goes to the line buffer; the byte count only tells the
    // receive step that data arrived.
    return {Socket::Io::Data, 0};
}

template class RawReceiving<ccSocket>;
template class RawReceiving<HttpTunnelTlsSocket>;

void HttpTunnelTlsSocket::afterConnect(const std::string& host, unsigned port) {
    if (!plain_) ccSSLSocket::afterConnect(host, port);
}

void HttpTunnelTlsSocket::StartTls(const std::string& host, unsigned port) {
    plain_ = false;
    ccSSLSocket::afterConnect(host, port);
}

ccLineSocket::IoResult HttpTunnelTlsSocket::receiveChunk(char* buffer, size_t size) {
    if (!plain_) {
        const bool established = HandshakeDone();
        try {
            return ccSSLSocket::receiveChunk(buffer, size);
        } catch (const ccException&) {
            // Many web servers close without close_notify; the connection
            // layer takes that for a failure (and logs it). The fetch decides
            // whether what came is complete (Content-Length).
            if (!established) throw;
            uncleanClose_ = true;
            closed_ = true;
            return {Io::Closed, 0};
        }
    }
    const ssize_t n = ::recv(fd_.get(), buffer, size, 0);
    if (n > 0) return {Io::Data, static_cast<size_t>(n)};
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return {Io::WouldBlock, 0};
    return {Io::Closed, 0};
}

size_t HttpTunnelTlsSocket::sendChunk(const char* buffer, size_t size) {
    if (!plain_) return ccSSLSocket::sendChunk(buffer, size);
    const ssize_t n = ::send(fd_.get(), buffer, size, MSG_NOSIGNAL);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
    closed_ = true;
    throw ccException(CatalogueText(Text::ConnectionClosed));
}

short HttpTunnelTlsSocket::readEvents() const { return plain_ ? POLLIN : ccSSLSocket::readEvents(); }

short HttpTunnelTlsSocket::writeEvents() const { return plain_ ? POLLOUT : ccSSLSocket::writeEvents(); }

}  // namespace korvex
