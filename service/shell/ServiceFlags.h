#pragma once
// Cross-thread requests to the service thread. Signal handlers and other
// threads only set these; the outer loop polls them every pass.
#include <atomic>

namespace korvex {

struct ServiceFlags {
    std::atomic<bool> stopRequest{false};
    std::atomic<bool> serviceFinished{false};
    std::atomic<bool> triggerNow{false};     // control 128 / SIGUSR1
    std::atomic<bool> deliverOnlyNow{false};  // a cycle that only delivers ("v" on the log socket)
    std::atomic<bool> resendBacklog{false};  // control 129 / SIGUSR2
    static_assert(std::atomic<bool>::is_always_lock_free, "flags are set from signal handlers");
};

// The flags of this process.
ServiceFlags& Flags();

// Installs the handlers: TERM (and INT) request a stop, USR1 a cycle, USR2 a
// resend of the log backlog; SIGPIPE is ignored (a peer that goes away is an
// ordinary socket error). With announceStop, a stop request also prints
// "Stopping <display name>." on the console. False when a handler cannot be
// installed.
bool InstallSignalHandlers(bool announceStop);

}  // namespace korvex
