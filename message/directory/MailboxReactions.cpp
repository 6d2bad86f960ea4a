/*
 * Builds the reaction settings from the configuration and decides each local recipient: reroute it
 * when its address is unknown, drop it when it has no mailbox, or deliver it. The directory is
 * asked at most twice per recipient, AddressKnown and then MailboxExists, and each only when the
 * settings call for it. Reroute tags and marks the message and logs before it hands back the
 * target.
 */
#include "message/directory/MailboxReactions.h"

#include "config/model/Korvex_Configuration.h"
#include "log/Catalogue.h"
#include "log/LogWriter.h"
#include "message/cMessage.h"

namespace korvex {

MailboxReactionSettings MailboxReactionSettings::From(const Korvex_Configuration& config) {
    MailboxReactionSettings settings;
    settings.postmaster = config.Postmaster;
    settings.rerouteSubjectTag = config.RerouteSubjectTag;
    settings.justIgnoreIfMailboxDoesntExist = config.JustIgnoreIfMailboxDoesntExist;
    settings.checkMailboxExist = config.CheckMailboxExist;
    settings.lindquayFeature = config.LindquayFeature;
    return settings;
}

namespace {

constexpr Text kRerouteUnknownText = Text::UnknownRecipientRerouted;  // "... an unbekannten Empfänger %s wird umgeleitet an %s\n"

RecipientDecision Reroute(cMessage& message, const std::string& recipient, const std::string& target,
                          const MailboxReactionSettings& settings) {
    // The subject is tagged only when a tag is configured, and the tag gets one trailing blank.
    if (!settings.rerouteSubjectTag.empty()) message.TagSubject(settings.rerouteSubjectTag + " ");
    message.SetOrAddHeader("X-KORVEX-REROUTE", "Unknown recipient " + recipient);
    LogLine(CatalogueText(kRerouteUnknownText, recipient.c_str(), target.c_str()));
    return {RecipientDecision::Action::Rerouted, target};
}

}  // namespace

RecipientDecision DecideRecipient(cMessage& message, const std::string& recipient,
                                  const AccountReroute& reroute, const MailboxReactionSettings& settings,
                                  MailboxDirectory& directory) {
    if (message.useHeaders && reroute.rerouteUnknown) {
        const std::string& target = reroute.rerouteTo.empty() ? settings.postmaster : reroute.rerouteTo;
        // The target is checked first, so with no target at all the directory is not asked and the
        // recipient goes on to the mailbox check.
        if (!target.empty() && !directory.AddressKnown(recipient))
            return Reroute(message, recipient, target, settings);
    }
    // Also reached for a known address or with rerouting off; a directory that cannot answer
    // returns true here, so the recipient is kept.
    if (settings.ChecksMailboxes() && !directory.MailboxExists(recipient)) {
        LogLine("... an Empfänger ohne lokale Mailbox " + recipient + " wird ignoriert\n");
        return {RecipientDecision::Action::Drop, {}};
    }
    return {RecipientDecision::Action::Deliver, recipient};
}

}  // namespace korvex
