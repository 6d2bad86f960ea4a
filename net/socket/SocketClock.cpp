/*
 * Supplies the real clock: one steady_clock wrapper, made once and shared by every socket that is
 * given no other clock.
 */
#include "net/socket/SocketClock.h"

namespace korvex {

namespace {
class SteadySocketClock : public SocketClock {
public:
    TimePoint Now() const override { return std::chrono::steady_clock::now(); }
};
}  // namespace

std::shared_ptr<const SocketClock> SystemSocketClock() {
    static const auto clock = std::make_shared<const SteadySocketClock>();
    return clock;
}

}  // namespace korvex
