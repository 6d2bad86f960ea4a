/*
 * Plain TCP I/O for ccSocket, plus the glue to the reactor. Accept and AsyncSelect register
 * onEvents with the thread's Reactor through watch, which calls Add only when the event mask
 * changes. onEvents turns poll results into the On* handlers. A send-ready event is reported once;
 * POLLOUT is then dropped from the mask and only re-armed when a send finds the kernel buffer
 * full.
 */
#include "net/socket/ccSocket.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "log/Catalogue.h"
#include "base/ccException.h"
#include "net/socket/Reactor.h"

namespace korvex {

ccLineSocket::IoResult ccSocket::receiveChunk(char* buffer, size_t size) { return receivePlain(buffer, size); }

size_t ccSocket::sendChunk(const char* buffer, size_t size) {
    const size_t n = sendPlain(buffer, size);
    if (n == 0 && registered_) watch(POLLIN | POLLOUT);  // tell OnSend when it drains
    return n;
}

bool ccSocket::Listen(int backlog) {
    if (!fd_ || ::listen(fd_.get(), backlog) != 0) return false;
    listening_ = true;
    return true;
}

bool ccSocket::Accept(ccSocket& session) {
    // Returns false both on EAGAIN, when nothing is pending, and on a real accept error.
    // SOCK_NONBLOCK keeps the session's reads from blocking.
    const int fd = ::accept4(fd_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return false;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    session.takeDescriptor(UniqueFd(fd));
    session.connected_ = true;
    session.AsyncSelect();
    return true;
}

void ccSocket::AsyncSelect() {
    if (!fd_) return;
    registered_ = true;
    // A new connection gets one send-ready event first, as a server greets.
    watch(listening_ ? POLLIN : POLLIN | POLLOUT);
}

void ccSocket::watch(short events) {
    if (watched_ == events) return;
    watched_ = events;
    Reactor::ForThisThread().Add(fd_.get(), events, [this](short revents) { onEvents(revents); });
}

void ccSocket::onEvents(short revents) {
    if (listening_) {
        if (revents & POLLIN) OnAccept(0);
        return;
    }
    if (revents & POLLOUT) {
        // poll is level-triggered, so a writable socket would report POLLOUT on every pass.
        // Dropping it first prevents repeated OnSend calls.
        watch(POLLIN);
        sendReady_ = true;
        OnSend(0);
        // OnSend may have closed the socket; without this check OnReceive would run on a closed
        // descriptor.
        if (!fd_) return;
    }
    if (revents & (POLLIN | POLLHUP | POLLERR)) {
        OnReceive(0);
        if (closed_ && fd_) OnClose(0);
    }
}

void ccSocket::Close() {
    ccLineSocket::Close();
    // Resetting watched_ to 0 keeps watch from skipping the registration when a reused socket
    // calls AsyncSelect again.
    registered_ = false;
    listening_ = false;
    watched_ = 0;
}

void ccSocket::OnReceive(int) { receiveStep(); }

void ccSocket::OnSend(int) { sendReady_ = true; }

void ccSocket::OnClose(int) {
    Close();
    if (owner_ != nullptr) owner_->OnSessionClosed(*this);
}

}  // namespace korvex
