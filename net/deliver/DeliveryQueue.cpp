#include "net/deliver/DeliveryQueue.h"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <span>
#include <unordered_map>
#include <unordered_set>

#include "config/model/Korvex_Configuration.h"
#include "log/Catalogue.h"
#include "log/EventLog.h"
#include "log/LogWriter.h"
#include "base/ccException.h"
#include "message/queue/MemoryFiles.h"
#include "message/queue/SentIdsJournal.h"
#include "net/deliver/DeliveredFileRemover.h"
#include "net/deliver/SmtpDeliverySession.h"

namespace korvex {

namespace {

// The files of a delivery run: the delivered-message journal and the removal
// of delivered messages' files behind it.
struct RunFiles {
    explicit RunFiles(const std::string& folder) : journal(folder), remover(journal) {}
    SentIdsJournal journal;
    DeliveredFileRemover remover;  // declared last: gone before the journal
};

// What the cycle knows about its messages between passes.
struct CycleState {
    std::unordered_set<const cMessage*> tried;     // handled in this cycle
    std::unordered_set<const cMessage*> rerouted;  // rerouted once in this cycle
    std::unordered_set<const cMessage*> finished;  // leave the queue
    size_t journaledIds = 0;                       // entries of sentIds on disk
    std::unique_ptr<RunFiles> files;               // while messages are handled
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

// What the server has taken is written to the delivered-message journal
// before the file or the queue entry that would send it again goes (a copy
// still on disk is then dropped as a duplicate); the file goes once the
// journal is synced, a narrowed queue entry after a sync here. A failed
// write is logged; the delivery goes on, as it always did.
void remember(const MessageQueue& queue, const DeliveryContext& context, CycleState& cycle, bool queueToo) {
    if (context.sentIds != nullptr) {
        const auto& sent = *context.sentIds;
        const size_t from = std::min(cycle.journaledIds, sent.size());
        cycle.files->journal.Append(std::span<const cMessage_Sent>(sent.data() + from, sent.size() - from));
        cycle.journaledIds = sent.size();
    }
    if (!queueToo) return;
    cycle.files->journal.Sync();
    SaveQueue(queue, context.programFolder);
}

// The whole list, so that the journal starts empty (and a journal torn by a
// crash is not appended to) and entries older than an hour leave it. Never
// while a journal of this run is open.
void saveWholeIdList(const DeliveryContext& context, CycleState& cycle) {
    if (context.sentIds == nullptr) return;
    SaveMessageIds(*context.sentIds, context.programFolder);
    cycle.journaledIds = context.sentIds->size();
}

void note(DeliveryOutcome outcome, cMessage& message, CycleState& cycle, DeliveryReport& report,
          const MessageQueue& queue, const DeliveryContext& context) {
    switch (outcome) {
        case DeliveryOutcome::Delivered:
            ++report.delivered;
            remember(queue, context, cycle, false);
            cycle.files->remover.Remove(message.FilePath());
            cycle.finished.insert(&message);
            break;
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
    cycle.files = std::make_unique<RunFiles>(context.programFolder);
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
    cycle.files.reset();  // every delivered file removed, the journal closed
    saveWholeIdList(context, cycle);
    return report;
}

}  // namespace korvex
