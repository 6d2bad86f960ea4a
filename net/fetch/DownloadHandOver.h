#pragma once
// Where a downloaded message leaves the downloader: it takes the distribution
// settings of its mailbox and joins the queue. The per-message processing of
// the cycle (rules, spam, virus) is added here, in this one place.
#include <memory>

#include "config/model/ListRecords.h"
#include "message/MessageCreationSettings.h"
#include "message/queue/MessageQueue.h"

namespace korvex {

class Korvex_Configuration;

// The settings a message downloaded under configuration copies at creation:
// the 38 header switches, the recipient filters, the header removals.
MessageCreationSettings DownloadCreationSettings(const Korvex_Configuration& configuration);

// Names the mailbox a message comes from: account label and the three source
// mailbox fields (display name, server, user name).
void LabelDownloadedMessage(cMessage& message, const POP3_IMAP_Properties& account);

// Copies the account's distribution settings into the finished message
// (Distribute 1: recipients from the headers; otherwise everything to
// Forward_all_to; Reroute_unknown and Reroute_unknown_to as the reroute flag
// and target) and appends it to queue, which takes ownership. The message file
// must be complete. Does not save the queue.
void HandOverDownloadedMessage(std::unique_ptr<cMessage> message, const POP3_IMAP_Properties& account,
                               MessageQueue& queue);

}  // namespace korvex
