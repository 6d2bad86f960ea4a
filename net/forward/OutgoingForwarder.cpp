#include "net/forward/OutgoingForwarder.h"

#include <algorithm>
#include <unordered_set>

#include "base/ccException.h"
#include "log/Catalogue.h"
#include "log/LogWriter.h"
#include "message/MessageFileNamer.h"
#include "message/cMessage.h"
#include "net/forward/ForwardingSession.h"
#include "net/forward/OutgoingQueue.h"
#include "net/forward/OutgoingWarningMail.h"

namespace korvex {

OutgoingForwarder::OutgoingForwarder(OutgoingQueue& queue, ProtocolLogger* logger, Clock clock)
    : queue_(queue), logger_(logger), clock_(std::move(clock)) {}

void OutgoingForwarder::ForwardOutgoing(const ForwardSettings& settings, bool force, MessageQueue* inbound) {
    if (inbound != nullptr) queue_.HandOverWarnings(*inbound);
    if (!settings.enabled || (settings.waitUntilPop && !force)) return;
    if (!force && clock_() < nextTry_) return;
    if (!queue_.HasOutgoing()) return;
    // The relay server may add messages while the conversation waits: the
    // conversation works on the ones there now.
    std::vector<cMessage*> waiting;
    for (const auto& message : queue_.Messages())
        if (message->state == 1) waiting.push_back(message.get());
    ForwardingSession session(settings, logger_, clock_);
    const ForwardReport report = session.Run(waiting);
    afterSession(settings, report);
    if (inbound != nullptr) queue_.HandOverWarnings(*inbound);
}

void OutgoingForwarder::afterSession(const ForwardSettings& settings, const ForwardReport& report) {
    MessageQueue& messages = queue_.Messages();
    if (report.failedMessage != nullptr) {
        const auto it = std::find_if(messages.begin(), messages.end(),
                                     [&](const auto& m) { return m.get() == report.failedMessage; });
        if (it != messages.end()) std::rotate(it, it + 1, messages.end());
    }
    const std::unordered_set<cMessage*> sent(report.sent.begin(), report.sent.end());
    std::erase_if(messages, [&](const std::unique_ptr<cMessage>& m) {
        if (!sent.contains(m.get())) return false;
        m->DeleteFile();
        return true;
    });
    for (auto& message : messages) {
        if (message->state != 1 || message->thirdNumber < kWarnAfterAttempts) continue;
        try {
            MessageFileNamer& namer = queue_.Namer() ? *queue_.Namer() : MessageFileNamer::Default();
            TurnIntoWarningMail(*message, settings.postmaster, namer.NextToken());
            LogLine(FormatText("Outgoing mail %s failed %d times: sent to the postmaster %s", message->fileName,
                               kWarnAfterAttempts, settings.postmaster));
        } catch (const ccException& error) {
            LogLine(error.Text());  // tried again after the next conversation
        }
    }
    queue_.Save();
    // A provider that is down or refuses everything for now is asked again
    // after a growing pause; a message it refused for good is no reason to
    // hold back the others.
    if (report.failed && !report.refusedMessage) {
        pause_ = std::min<std::time_t>(kMaxRetryPause, pause_ == 0 ? 1 : pause_ * 2);
        nextTry_ = clock_() + pause_;
    } else {
        pause_ = 0;
        nextTry_ = 0;
    }
}

}  // namespace korvex
