#pragma once
// What the delivery to the local server needs besides the queue and the
// settings, and what it reports back. The hooks let the cycle plug in the
// directory reactions, the statistics file and the VENTARO mapping.
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "message/queue/cMessage_Sent.h"
#include "message/directory/MailboxReactions.h"

namespace korvex {

class cMessage;
class MessageFileNamer;
class NameService;
class ProtocolLogger;
class SocketClock;

struct DeliveryContext {
    // The program folder: message store, "badmail", "toolarge", "export".
    std::string programFolder = ".";
    // Names new warning mails; nullptr: the process-wide namer.
    MessageFileNamer* namer = nullptr;
    // The delivered-message-id list (msgids.tmp); nullptr: no duplicate check.
    std::vector<cMessage_Sent>* sentIds = nullptr;
    // The directory reactions per recipient. When empty and directory is set,
    // DecideRecipient runs against it with the message's reroute wish
    // (RerouteOf); with neither every recipient is delivered as it is.
    std::function<RecipientDecision(cMessage&, const std::string&)> mailboxReaction;
    MailboxDirectory* directory = nullptr;
    // One statistics line per delivered message; empty: WriteStatistics into
    // programFolder/mailstats.csv.
    std::function<void(const cMessage&, const std::string& recipients)> writeStatistics;
    // VENTARO: maps the selected recipients through its lists and writes its
    // headers; called only while VENTARO_enable is set. May be empty.
    std::function<void(cMessage&, std::vector<std::string>& recipients)> ventaroMapping;
    // Resolves the local server's name; nullptr: the system resolver.
    const NameService* names = nullptr;
    // Where protocol lines go; nullptr: the service log.
    ProtocolLogger* protocolLogger = nullptr;
    // Socket timers; nullptr: the real clock.
    std::shared_ptr<const SocketClock> socketClock;
    // Wall clock for the duplicate check and the warning mails' Date.
    std::function<std::time_t()> clock = [] { return std::time(nullptr); };
    // Host name shown in warning mails; "" = this machine's.
    std::string hostName;
};

// What one DeliverQueue call did, for the cycle's log and for tests.
struct DeliveryReport {
    int passes = 0;      // connections opened (or tried)
    int delivered = 0;   // messages the server accepted
    int removed = 0;     // messages that left the queue (delivered, deleted, moved, dropped)
    int kept = 0;        // messages left queued for the next cycle after a refusal
    int warnings = 0;    // warning mails composed
    bool failed = false; // a pass ended with an error (text 61)
};

}  // namespace korvex
