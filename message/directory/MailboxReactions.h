#pragma once
// What the delivery does with one local recipient of a message before RCPT
// TO: reroute it when the directory does not know the address, drop it when
// it has no mailbox, else deliver it as it is.
#include <string>

#include "message/directory/MailboxDirectory.h"

namespace korvex {

class Korvex_Configuration;
class cMessage;

struct MailboxReactionSettings {
    std::string postmaster;               // SMTP\Postmaster: reroute target of last resort
    std::string rerouteSubjectTag;        // SMTP\RerouteSubjectTag; "" = no tag
    bool justIgnoreIfMailboxDoesntExist = false;  // Advanced\JustIgnoreIfMailboxDoesntExist
    bool checkMailboxExist = false;       // Lindquay\CheckMailboxExist ...
    bool lindquayFeature = false;         // ... effective only with "lindquay.dat" present

    static MailboxReactionSettings From(const Korvex_Configuration& config);
    // True when recipients without a mailbox are to be dropped, i.e. when
    // MailboxExists is asked at all.
    bool ChecksMailboxes() const {
        return justIgnoreIfMailboxDoesntExist || (lindquayFeature && checkMailboxExist);
    }
};

// The reroute wish of the mailbox account the message came from.
struct AccountReroute {
    bool rerouteUnknown = false;  // the account's Reroute_unknown
    std::string rerouteTo;        // the account's Reroute_unknown_to; "" = the postmaster
};

struct RecipientDecision {
    enum class Action { Deliver, Rerouted, Drop };
    Action action = Action::Deliver;
    // The address to send RCPT TO for: the recipient, or the reroute target
    // (Rerouted); "" for Drop.
    std::string address;
};

// Decides one local recipient (already lower-cased and domain-rewritten).
// 1. With message.useHeaders and reroute.rerouteUnknown set and an address the
//    directory does not know: the recipient becomes reroute.rerouteTo (or
//    settings.postmaster), the subject gets the tag plus one blank, the
//    header "X-KORVEX-REROUTE: Unknown recipient <recipient>" is set, text 230
//    is logged. The new address is not checked again.
// 2. Else, when settings.ChecksMailboxes() and the directory has no mailbox
//    for it: logged as ignored, Drop.
// 3. Else Deliver.
// Nothing is asked of the directory unless the settings call for it. When no
// reroute target is configured at all, step 1 is passed over: an empty
// recipient would lose the mail. Throws ccException when the message file
// cannot be rewritten (the file still holds the whole message; the caller
// keeps the message queued).
RecipientDecision DecideRecipient(cMessage& message, const std::string& recipient,
                                  const AccountReroute& reroute, const MailboxReactionSettings& settings,
                                  MailboxDirectory& directory);

}  // namespace korvex
