#pragma once
// Where a downloaded message leaves the downloader: it takes the distribution
// settings of its mailbox, passes the distribution rules and joins the queue.
// The per-message processing of the cycle (rules, spam, virus) is added here,
// in this one place.
#include <memory>
#include <vector>

#include "config/model/ListRecords.h"
#include "config/rules/DisRule.h"
#include "config/rules/RuleEvaluation.h"
#include "message/MessageCreationSettings.h"
#include "message/queue/MessageQueue.h"

namespace korvex {

class Korvex_Configuration;
class MessageFileNamer;

// The settings a message downloaded under configuration copies at creation:
// the 38 header switches, the recipient filters, the header removals.
MessageCreationSettings DownloadCreationSettings(const Korvex_Configuration& configuration);

// Names the mailbox a message comes from: account label and the three source
// mailbox fields (display name, server, user name).
void LabelDownloadedMessage(cMessage& message, const POP3_IMAP_Properties& account);

// What the hand-over needs besides the message and its account.
struct HandOverRules {
    // The distribution rules, applied in list order; nullptr or empty: none.
    const std::vector<DisRule>* rules = nullptr;
    // Names the files of copies made by rules; nullptr: the process-wide namer.
    MessageFileNamer* namer = nullptr;
};

// What the rules see of message: its envelope text, sender, subject,
// attachment names, file and MIME boundaries.
RuleMessageView RuleViewOf(const cMessage& message);

// Runs rules over message in list order until one that fires asks to stop.
// For each rule that fires with an action, logs text 263 (sender, To text,
// subject) and the rule's line, then acts: a redirect makes THEN_Parameter the
// only recipient, a copy appends a copy for THEN_Parameter to queue, a delete
// sets the message's delete flag. A rule whose condition cannot be evaluated
// does not fire. A copy that cannot be written is logged and skipped.
void ApplyDistributionRules(cMessage& message, const std::vector<DisRule>& rules, MessageQueue& queue,
                            MessageFileNamer* namer);

// Copies the account's distribution settings into the finished message
// (Distribute 1: recipients from the headers; otherwise everything to
// Forward_all_to; Reroute_unknown and Reroute_unknown_to as the reroute flag
// and target), applies the rules and appends it to queue, which takes
// ownership. A message a rule deleted loses its file instead and nullptr is
// returned; otherwise the message as queued. The message file must be
// complete where FilePath() names it. Does not save the queue.
cMessage* HandOverDownloadedMessage(std::unique_ptr<cMessage> message, const POP3_IMAP_Properties& account,
                                    MessageQueue& queue, const HandOverRules& rules = {});

}  // namespace korvex
