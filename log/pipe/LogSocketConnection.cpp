/*
 * Keeps one client's unsent bytes behind a mutex. Enqueue appends and tries a non-blocking send,
 * and Flush retries the rest. Once gone_ is set, every later Enqueue or Flush returns false.
 */
#include "log/pipe/LogSocketConnection.h"

#include <sys/socket.h>

#include <cerrno>

namespace korvex {

LogSocketConnection::LogSocketConnection(UniqueFd fd, size_t queueLimit)
    : fd_(std::move(fd)), queueLimit_(queueLimit) {}

bool LogSocketConnection::sendQueued() {
    size_t done = 0;
    while (done < queue_.size()) {
        // Sending stops where the socket would block. A zero return or any other error is fatal
        // and drops the queue. MSG_NOSIGNAL stops a closed peer from raising SIGPIPE.
        const ssize_t n = ::send(fd_.get(), queue_.data() + done, queue_.size() - done, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        queue_.clear();
        return false;
    }
    // Only the sent prefix is removed, so the next send starts at the first byte the socket did
    // not take.
    queue_.erase(0, done);
    return true;
}

bool LogSocketConnection::Enqueue(std::string_view bytes) {
    std::lock_guard lock(lock_);
    if (gone_) return false;
    // For example, with a limit of 1000, 900 bytes queued and 200 more arriving, 1100 > 1000, so
    // the whole client is given up.
    if (queue_.size() + bytes.size() > queueLimit_) {
        // a client that stopped reading: never let it hold the writer
        overflowed_ = true;
        gone_ = true;
        queue_.clear();
        return false;
    }
    queue_.append(bytes);
    if (!sendQueued()) gone_ = true;
    return !gone_;
}

bool LogSocketConnection::Flush() {
    std::lock_guard lock(lock_);
    if (gone_) return false;
    if (!sendQueued()) gone_ = true;
    return !gone_;
}

bool LogSocketConnection::HasQueued() const {
    std::lock_guard lock(lock_);
    return !queue_.empty();
}

void LogSocketConnection::MarkGone() {
    std::lock_guard lock(lock_);
    gone_ = true;
    queue_.clear();
}

bool LogSocketConnection::Gone() const {
    std::lock_guard lock(lock_);
    return gone_;
}

bool LogSocketConnection::Overflowed() const {
    std::lock_guard lock(lock_);
    return overflowed_;
}

}  // namespace korvex
