/*
 * Keeps one map per thread from descriptor to handler and drives it with poll(2). pollSet builds
 * the pollfd array from the map, optionally with a caller's descriptor first, and dispatch runs
 * the handlers whose descriptors reported events. Pump serves only the registered handlers;
 * WaitFor also returns the caller's own events.
 */
#include "net/socket/Reactor.h"

#include <cerrno>

namespace korvex {

Reactor& Reactor::ForThisThread() {
    // Each thread has its own reactor, so a handler is pumped only by the thread that added it.
    thread_local Reactor reactor;
    return reactor;
}

void Reactor::Add(int fd, short events, Handler handler) {
    handlers_[fd] = Entry{events, std::move(handler)};
}

void Reactor::Remove(int fd) { handlers_.erase(fd); }

std::vector<pollfd> Reactor::pollSet(int extraFd, short extraEvents) const {
    std::vector<pollfd> fds;
    fds.reserve(handlers_.size() + 1);
    if (extraFd >= 0) fds.push_back({extraFd, extraEvents, 0});
    for (const auto& [fd, entry] : handlers_) fds.push_back({fd, entry.events, 0});
    return fds;
}

int Reactor::dispatch(const std::vector<pollfd>& fds) {
    int ran = 0;
    for (const auto& p : fds) {
        if (p.revents == 0) continue;
        // A handler may remove itself or others: look it up again each time.
        auto it = handlers_.find(p.fd);
        if (it == handlers_.end()) continue;
        // Calls a copy, so a handler that removes or replaces its own entry does not destroy the
        // function while it runs.
        Handler handler = it->second.handler;
        handler(p.revents);
        ++ran;
    }
    return ran;
}

int Reactor::Pump(std::chrono::milliseconds timeout) {
    std::vector<pollfd> fds = pollSet(-1, 0);
    if (fds.empty()) {
        // With nothing to poll, poll(2) on zero descriptors just sleeps for the time-out.
        if (timeout.count() > 0) ::poll(nullptr, 0, static_cast<int>(timeout.count()));
        return 0;
    }
    const int n = ::poll(fds.data(), fds.size(), static_cast<int>(timeout.count()));
    if (n <= 0) return 0;
    return dispatch(fds);
}

short Reactor::WaitFor(int fd, short events, std::chrono::milliseconds timeout) {
    std::vector<pollfd> fds = pollSet(fd, events);
    const int n = ::poll(fds.data(), fds.size(), static_cast<int>(timeout.count()));
    if (n <= 0) return 0;
    const short mine = fds.front().revents;
    // Cleared so that dispatch runs no handler for the caller's entry. A handler registered for
    // the same fd has its own entry later in the array.
    fds.front().revents = 0;
    dispatch(fds);
    return mine;
}

}  // namespace korvex
