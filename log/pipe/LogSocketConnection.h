#pragma once
// One client of the log socket: its descriptor and the bytes it has not taken
// yet. The log writer's thread queues lines, the log socket thread sends the
// rest when the client reads again; a client that falls too far behind is
// given up instead of ever blocking the writer.
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

#include "base/UniqueFd.h"

namespace korvex {

class LogSocketConnection {
public:
    LogSocketConnection(UniqueFd fd, size_t queueLimit);
    LogSocketConnection(const LogSocketConnection&) = delete;
    LogSocketConnection& operator=(const LogSocketConnection&) = delete;

    // Sends what the socket takes now and queues the rest. Never blocks.
    // False when the client is gone or the queue would grow past the limit
    // (Overflowed() then tells the two apart).
    bool Enqueue(std::string_view bytes);
    // Sends queued bytes as far as the socket takes them; false when gone.
    bool Flush();
    bool HasQueued() const;
    // Ends the client: no more bytes are queued.
    void MarkGone();
    bool Gone() const;
    bool Overflowed() const;
    int Fd() const { return fd_.get(); }

private:
    // Sends from queue_ without blocking; false on a fatal send error.
    bool sendQueued();

    const UniqueFd fd_;
    const size_t queueLimit_;
    // Guards queue_, gone_, overflowed_ and the sends on fd_ (writer thread
    // and log socket thread).
    mutable std::mutex lock_;
    std::string queue_;
    bool gone_ = false;
    bool overflowed_ = false;
};

}  // namespace korvex
