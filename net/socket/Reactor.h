#pragma once
// One poll(2) reactor per thread: asynchronous sockets (listeners, viewer
// sessions) register a handler for their descriptor; the owning thread runs
// the ready handlers whenever it pumps. Waiting code polls its own socket
// together with the reactor's descriptors so it wakes at once.
#include <poll.h>

#include <chrono>
#include <functional>
#include <map>
#include <vector>

namespace korvex {

class Reactor {
public:
    using Handler = std::function<void(short revents)>;

    // The reactor of the calling thread.
    static Reactor& ForThisThread();

    // Registers (or replaces) the handler for fd with the poll events wanted.
    void Add(int fd, short events, Handler handler);
    void Remove(int fd);
    bool Empty() const { return handlers_.empty(); }

    // Runs the handlers of every ready descriptor. Waits at most timeout for
    // one to become ready (zero: do not wait). Returns the number run.
    int Pump(std::chrono::milliseconds timeout = std::chrono::milliseconds(0));

    // Waits at most timeout until `fd` shows one of `events`, running the
    // reactor's own ready handlers meanwhile. Returns the revents of fd
    // (0 on time-out).
    short WaitFor(int fd, short events, std::chrono::milliseconds timeout);

private:
    struct Entry {
        short events;
        Handler handler;
    };
    std::vector<pollfd> pollSet(int extraFd, short extraEvents) const;
    int dispatch(const std::vector<pollfd>& fds);

    std::map<int, Entry> handlers_;
};

}  // namespace korvex
