#pragma once
// The clock behind every socket timer. Tests inject a faster one so that the
// five-minute limits can be shown in seconds.
#include <chrono>
#include <memory>

namespace korvex {

class SocketClock {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    virtual ~SocketClock() = default;
    virtual TimePoint Now() const = 0;
};

// The real monotonic clock, shared by all sockets unless one is injected.
std::shared_ptr<const SocketClock> SystemSocketClock();

// A timer of a fixed length on a SocketClock; Restart() starts it again.
class Deadline {
public:
    Deadline(const SocketClock& clock, std::chrono::milliseconds length)
        : clock_(clock), length_(length), end_(clock.Now() + length) {}
    bool Expired() const { return clock_.Now() >= end_; }
    void Restart() { end_ = clock_.Now() + length_; }
    // Time left, never negative.
    std::chrono::milliseconds Remaining() const {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end_ - clock_.Now());
        return left.count() > 0 ? left : std::chrono::milliseconds(0);
    }

private:
    const SocketClock& clock_;
    std::chrono::milliseconds length_;
    SocketClock::TimePoint end_;
};

}  // namespace korvex
