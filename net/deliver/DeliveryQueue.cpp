#include "net/deliver/DeliveryQueue.h"

#include <algorithm>
#include <filesystem>
#include <span>
#include <unordered_map>
#include <unordered_set>

#include "config/model/Korvex_Configuration.h"
#include "log/Catalogue.h"
#include "log/EventLog.h"
#include "log/LogWriter.h"
#include "base/ccException.h"
#include "message/queue/MemoryFiles.h"
#include "net/deliver/SmtpDeliverySession.h"

namespace korvex {

namespace {

// What the cycle knows about its messages between passes.
struct CycleState {
    std::unordered_set<const cMessage*> tried;     // handled in this cycle
    std::unordered_set<const cMessage*> rerouted;  // rerouted once in this cycle
    std::unordered_set<const cMessage*> finished;  // leave the queue
    size_t durableIds = 0;                         // entries of sentIds on disk
};

bool deliverable(const cMessage& message) { return message.state == 0 && !message.deleteFlag; }

// The next at most 50 messages not yet handled in this cycle.
std::vector<cMessage*> nextBatch(const MessageQueue& queue, const CycleState& cycle) {
    std::vector<cMessage*> batch;
    for (const auto& message : queue) {
        if (batch.size() == static_cast<size_t>(kMessagesPerConnection)) break;
        if (deliverable(*message) && !cycle.tried.contains(message.get())) batch.push_back(message.get());
    }
    return batch;
}

// What the server has taken must be on disk before the file or the queue
// entry that would send it again goes: the delivered-message list first
// (a copy still on disk is then dropped as a duplicate), then the queue. The
// new entries go to the list's journal: the whole list is written once per
// delivery run, not once per message.
void remember(const MessageQueue& queue, const DeliveryContext& context, CycleState& cycle, bool queueToo) {
    if (context.sentIds != nullptr) {
        auto& sent = *context.sentIds;
        const size_t from = std::min(cycle.durableIds, sent.size());
        const std::span<const cMessage_Sent> added(sent.data() + from, sent.size() - from);
        if (!AppendMessageIds(added, context.programFolder)) SaveMessageIds(sent, context.programFolder);
        cycle.durableIds = sent.size();
    }
    if (queueToo) SaveQueue(queue, context.programFolder);
}

// The whole list, so that the journal starts empty (and a journal torn by a
// crash is not appended to) and entries older than an hour leave it.
void saveWholeIdList(const DeliveryContext& context, CycleState& cycle) {
    if (context.sentIds == nullptr) return;
    SaveMessageIds(*context.sentIds, context.programFolder);
    cycle.durableIds = context.sentIds->size();
}

void note(DeliveryOutcome outcome, cMessage& message, CycleState& cycle, DeliveryReport& report,
          const MessageQueue& queue, const DeliveryContext& context) {
    switch (outcome) {
        case DeliveryOutcome::Delivered:
            ++report.delivered;
            remember(queue, context, cycle, false);
            [[fallthrough]];
        case DeliveryOutcome::Deleted:
            message.DeleteFile();
            [[fallthrough]];
        case DeliveryOutcome::Moved:
            cycle.finished.insert(&message);
            break;
        case DeliveryOutcome::Kept:
            ++report.kept;
            break;
        case DeliveryOutcome::Narrowed:
            ++report.kept;
            remember(queue, context, cycle, true);
            break;
        case DeliveryOutcome::Rerouted:
            cycle.tried.erase(&message);
            cycle.rerouted.insert(&message);
            break;
    }
}

// One connection over batch. False when it ended in an error.
bool runPass(const std::vector<cMessage*>& batch, SmtpDeliverySession& session, CycleState& cycle,
             DeliveryReport& report, const Korvex_Configuration& config, const MessageQueue& queue,
             const DeliveryContext& context) {
    try {
        session.Open();
        for (cMessage* message : batch) {
            cycle.tried.insert(message);
            if (!std::filesystem::exists(message->FilePath())) {
                session.ReportMissingFile(*message);
                cycle.finished.insert(message);
                continue;
            }
            const bool reroutedBefore = cycle.rerouted.contains(message);
            note(session.Deliver(*message, reroutedBefore), *message, cycle, report, queue, context);
            Log().Flush();  // one write for the lines of each message
        }
        session.Close();
        return true;
    } catch (const std::exception& e) {
        const auto* failure = dynamic_cast<const ccException*>(&e);
        const std::string text = CatalogueText(Text::DeliveryFailed) + " " + (failure ? failure->Text() : std::string("Unknown Error"));
        LogLine(text);
        Log().Flush();
        if (config.Enable_Eventlog) Events().Warning(text);
        return false;
    }
}

void removeFinished(MessageQueue& queue, CycleState& cycle, DeliveryReport& report) {
    std::erase_if(queue, [&](const std::unique_ptr<cMessage>& message) {
        if (!cycle.finished.contains(message.get())) return false;
        cycle.tried.erase(message.get());
        cycle.rerouted.erase(message.get());
        ++report.removed;
        return true;
    });
    cycle.finished.clear();
}

// Starts the clock of messages offered for the first time and moves those
// that waited Max_Queue_Days (0: no limit) to "badmail".
void expireOld(MessageQueue& queue, const Korvex_Configuration& config, DeliveryContext& context,
               SmtpDeliverySession& session, CycleState& cycle, DeliveryReport& report) {
    const std::time_t now = context.clock();
    const std::time_t limit = static_cast<std::time_t>(config.Max_Queue_Days) * 86400;
    for (const auto& message : queue) {
        if (!deliverable(*message)) continue;
        if (message->queuedSince == 0) message->queuedSince = now;
        if (limit == 0 || now - message->queuedSince < limit) continue;
        try {
            const std::string days = std::to_string((now - message->queuedSince) / 86400);
            note(session.GiveUp(*message, "not delivered for " + days + " days"), *message, cycle, report, queue,
                 context);
        } catch (const std::exception& e) {
            LogLine(CatalogueText(Text::DeliveryFailed) + " " + e.what());  // stays queued, tried again next cycle
        }
    }
    removeFinished(queue, cycle, report);
}

}  // namespace

DeliveryReport DeliverQueue(MessageQueue& queue, const Korvex_Configuration& config, DeliveryContext& context) {
    DeliveryReport report;
    CycleState cycle;
    saveWholeIdList(context, cycle);
    // Warning mails wait here during a pass: the pass walks the queue.
    std::vector<std::unique_ptr<cMessage>> warnings;
    auto queueWarning = [&](std::unique_ptr<cMessage> mail) {
        warnings.push_back(std::move(mail));
        ++report.warnings;
    };
    {
        SmtpDeliverySession session(config, context, queueWarning);
        expireOld(queue, config, context, session, cycle, report);
    }
    for (auto& mail : warnings) queue.push_back(std::move(mail));
    warnings.clear();
    while (report.passes < kPassesPerCycle) {
        const std::vector<cMessage*> batch = nextBatch(queue, cycle);
        if (batch.empty()) break;
        ++report.passes;
        SmtpDeliverySession session(config, context, queueWarning);
        const bool ok = runPass(batch, session, cycle, report, config, queue, context);
        removeFinished(queue, cycle, report);
        for (auto& mail : warnings) queue.push_back(std::move(mail));
        warnings.clear();
        if (!ok) {
            report.failed = true;
            break;
        }
    }
    saveWholeIdList(context, cycle);
    return report;
}

}  // namespace korvex
