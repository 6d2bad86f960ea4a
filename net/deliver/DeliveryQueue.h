#pragma once
// The delivery phase of the processing cycle: hands every queued inbound
// message to the local mail server.
#include "message/queue/MessageQueue.h"
#include "net/deliver/DeliveryContext.h"

namespace korvex {

class Korvex_Configuration;

inline constexpr int kMessagesPerConnection = 50;
inline constexpr int kPassesPerCycle = 100;

// Delivers the inbound messages of queue (state 0, delete flag clear) in
// queue order, in passes of one connection and at most 50 messages each, at
// most 100 passes. First, messages queued for Max_Queue_Days move to
// "badmail" with a warning mail. Messages that are delivered, deleted by a
// reaction, moved to "badmail"/"toolarge", dropped as duplicates or whose
// file vanished leave the queue (files of delivered and deleted ones are
// removed, after the delivered-message list is saved); a 4xx or a reply no
// rule knows keeps a message queued and the pass goes on with the next one;
// a message some recipients deferred stays queued for those only, and the
// queue file is saved at once. Warning mails composed on the way are appended
// to the queue and delivered by a further pass. A pass that fails (server
// unreachable, connection lost, service stopping) logs text 61 with the
// reason, writes the Warning event when Enable_Eventlog is set and ends the
// delivery for this cycle. Blocks for the conversations; never throws.
DeliveryReport DeliverQueue(MessageQueue& queue, const Korvex_Configuration& config, DeliveryContext& context);

}  // namespace korvex
