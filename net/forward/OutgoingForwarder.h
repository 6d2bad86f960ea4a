#pragma once
// Offers the queued outgoing mail to the provider: from the service loop
// every second and when mail arrived, and from the processing cycle. After
// each conversation the sent messages leave the queue, the one that failed
// goes to its end, and a message that failed three times becomes a warning
// mail to the postmaster.
#include <ctime>
#include <functional>

#include "message/queue/MessageQueue.h"
#include "net/forward/ForwardSettings.h"

namespace korvex {

class OutgoingQueue;
class ProtocolLogger;

inline constexpr int kWarnAfterAttempts = 3;
// The longest pause between two offers after failed conversations.
inline constexpr std::time_t kMaxRetryPause = 300;

class OutgoingForwarder {
public:
    using Clock = std::function<std::time_t()>;

    OutgoingForwarder(OutgoingQueue& queue, ProtocolLogger* logger, Clock clock = [] { return std::time(nullptr); });

    // ForwardOutgoing: nothing unless settings.enabled; without force nothing
    // while waitUntilPop is set, nor while the pause after a failed
    // conversation runs (1, 2, 4, ... up to kMaxRetryPause seconds: an
    // unreachable provider is not asked every second). Runs one conversation
    // when a message of state 1 waits. With inbound (the running cycle's
    // queue) the warning mails made so far are handed to it. Blocks for the
    // conversation; never throws.
    void ForwardOutgoing(const ForwardSettings& settings, bool force, MessageQueue* inbound = nullptr);

    // When the next offer without force may run.
    std::time_t NextTry() const { return nextTry_; }

private:
    void afterSession(const ForwardSettings& settings, const struct ForwardReport& report);

    OutgoingQueue& queue_;
    ProtocolLogger* logger_;
    Clock clock_;
    std::time_t nextTry_ = 0;
    std::time_t pause_ = 0;
};

}  // namespace korvex
