/*
 * Turns a downloaded message into a queue entry. It labels the message with its account and
 * applies the account's distribution choice and reroute settings. Then it runs the distribution
 * rules and either queues the message or deletes its file. Rules change the message in place.
 * Copies are made through CopyMessage and pushed onto the queue during the rule pass, so they end
 * up ahead of the original. A separate helper maps configuration switches onto the settings used
 * at message creation.
 */
#include "net/fetch/DownloadHandOver.h"

#include "base/ccException.h"
#include "config/model/Korvex_Configuration.h"
#include "config/rules/RuleEvaluation.h"
#include "log/Catalogue.h"
#include "log/LogWriter.h"
#include "message/cMessage.h"
#include "message/queue/MessageCopy.h"

namespace korvex {
namespace {

void redirect(cMessage& message, const std::string& target) {
    message.targetAddress = target;
    message.useHeaders = false;
    // The recipients become exactly {target}, and the envelope text is left untouched.
    message.recipients = {target};
}

void appendCopy(cMessage& message, const std::string& target, MessageQueue& queue, MessageFileNamer* namer) {
    // A copy that fails throws ccException; it is only logged, and the original goes on through
    // the remaining rules.
    try {
        std::unique_ptr<cMessage> copy = CopyMessage(message, namer);
        // The copy's envelope text becomes the target alone, so later tests on the copy see only
        // that address.
        copy->envelopeCandidates = target;
        redirect(*copy, target);
        queue.push_back(std::move(copy));
    } catch (const ccException& error) {
        LogLine(error.Text());
    }
}

}  // namespace

MessageCreationSettings DownloadCreationSettings(const Korvex_Configuration& configuration) {
    MessageCreationSettings settings;
    settings.headerSwitches[0] = configuration.Enable_Receivedfor;
    settings.headerSwitches[1] = configuration.Check_DELIVERED_TO;
    // Switches 1 and 2 come from two named settings; switches 3 up to kHeaderSwitchCount map one
    // to one onto Enable_Header, stored one slot lower, e.g. n = 3 reads Enable_Header[3] into
    // headerSwitches[2].
    for (int n = 3; n <= kHeaderSwitchCount; ++n) settings.headerSwitches[n - 1] = configuration.Enable_Header[n];
    settings.filterStartOn = configuration.Enable_Filter_Recipient_Start;
    settings.filterStart = configuration.Filter_Recipient_Start;
    settings.filterEndOn = configuration.Enable_Filter_Recipient_End;
    settings.filterEnd = configuration.Filter_Recipient_End;
    settings.removeReadReceipts = configuration.RemoveReadReceiptRequests;
    settings.removeSensitivity = configuration.remove_sensitivity;
    settings.replaceInvalidChars = configuration.ReplaceInvalidchars;
    settings.repairSenderDomain = configuration.Repair_Sender_Domain;
    return settings;
}

RuleMessageView RuleViewOf(const cMessage& message) {
    const auto& boundaries = message.parse.boundaries;
    // The boundaries are copied into a plain vector of strings, whatever container the parse keeps
    // them in.
    return {message.envelopeCandidates, message.senderAddress, message.subject, message.attachmentNames,
            message.FilePath(),         std::vector<std::string>(boundaries.begin(), boundaries.end())};
}

void LabelDownloadedMessage(cMessage& message, const POP3_IMAP_Properties& account) {
    message.accountLabel = account.Displayname;
    message.sourceMailbox = {account.Displayname, account.Server, account.Username};
    message.state = 0;
}

void ApplyDistributionRules(cMessage& message, const std::vector<DisRule>& rules, MessageQueue& queue,
                            MessageFileNamer* namer) {
    // The view is taken once: a redirect leaves the envelope text alone, so
    // later rules still test what the message was addressed to.
    const RuleMessageView view = RuleViewOf(message);
    for (const DisRule& rule : rules) {
        const RuleDecision decision = DecideRule(rule, view);
        // Logging depends only on the decision carrying text, not on whether the rule fired.
        if (!decision.logText.empty()) {
            LogLine(CatalogueText(Text::RuleMessageReport, message.senderAddress, message.toText, message.subject));
            LogLine(decision.logText);
        }
        if (decision.fired) {
            switch (decision.action) {
                case ThenRedirect: redirect(message, decision.parameter); break;
                case ThenCopy: appendCopy(message, decision.parameter, queue, namer); break;
                case ThenDelete: message.deleteFlag = true; break;
                default: break;
            }
        }
        // Stop is checked after the action, so a stopping rule still applies its own action; a
        // stop without a firing rule also ends the loop.
        if (decision.stop) break;
    }
}

cMessage* HandOverDownloadedMessage(std::unique_ptr<cMessage> message, const POP3_IMAP_Properties& account,
                                    MessageQueue& queue, const HandOverRules& rules) {
    LabelDownloadedMessage(*message, account);
    message->RepairSenderDomainQuietly();
    // Any value other than 1 (e.g. 0 or 2) sends everything to Forward_all_to instead of the
    // header recipients.
    if (account.Distribute != 1) {
        message->useHeaders = false;
        message->targetAddress = account.Forward_all_to;
    }
    message->rerouteUnknown = account.Reroute_unknown;
    message->rerouteUnknownTo = account.Reroute_unknown_to;
    // Rules run after the account settings, so a rule redirect overrides Forward_all_to.
    if (rules.rules && !rules.rules->empty()) ApplyDistributionRules(*message, *rules.rules, queue, rules.namer);
    // A delete from any rule wins over redirects, but copies queued by earlier rules stay in the
    // queue; the message object is freed when the unique_ptr leaves scope.
    if (message->deleteFlag) {
        message->DeleteFile();
        return nullptr;
    }
    queue.push_back(std::move(message));
    // The pointer stays owned by the queue and is valid only while the queue keeps that entry.
    return queue.back().get();
}

}  // namespace korvex
