#pragma once
// One connection to the local mail server and the delivery of single queued
// messages over it. One short function per protocol step; the reply tables
// are in DeliveryReplyRules, the configured reactions in DeliveryActions.
#include <string>
#include <vector>

#include "net/deliver/DeliveryContext.h"
#include "net/deliver/DeliveryRecipients.h"
#include "net/deliver/WarningMails.h"
#include "net/smtp/SmtpClient.h"

namespace korvex {

class cMessage;
class Korvex_Configuration;

// What became of one message.
enum class DeliveryOutcome {
    Delivered,  // accepted: file to delete, message leaves the queue
    Deleted,    // done without delivery: file to delete
    Moved,      // file moved to "badmail"/"toolarge" or gone: leaves the queue
    Kept,       // stays queued for the next cycle
    Rerouted,   // target rewritten: try again in a further pass
    Narrowed,   // stays queued, owed only to its pendingRecipients now;
                // the queue file must be saved before anything else happens
};

// After this many replies that match no rule a message goes to "badmail".
inline constexpr int kOddRefusalLimit = 3;

class SmtpDeliverySession {
public:
    // Warning mails composed during the session go through queueWarning.
    SmtpDeliverySession(const Korvex_Configuration& config, DeliveryContext& context,
                        std::function<void(std::unique_ptr<cMessage>)> queueWarning);

    // Resolves, binds, connects, reads the greeting and sends EHLO (HELO when
    // the server refuses EHLO); with Advanced\Pipelining on and PIPELINING
    // offered, each envelope then goes out in one write. Throws
    // ccException with the catalogue text (49, 50, 51, 237, or the look-up
    // failure) when the server cannot be used.
    void Open();
    // Delivers one message (see the step functions). reroutedBefore: this
    // message was already rerouted in this cycle, so a second reroute keeps
    // it queued instead. Throws ccException when the conversation fails; the
    // message then stays queued and the connection is not usable.
    DeliveryOutcome Deliver(cMessage& message, bool reroutedBefore);
    // Logs text 60, sends QUIT and closes. Never throws.
    void Close();
    // Moves a message that waited Max_Queue_Days to "badmail" with a warning
    // mail (none for a mail of this service). Needs no connection.
    DeliveryOutcome GiveUp(cMessage& message, const std::string& reason);

    // Called for a message whose file has disappeared: warning mail, log.
    void ReportMissingFile(const cMessage& message);

private:
    std::string command(const std::string& line);
    std::string bindAddress();

    std::string envelopeSender(cMessage& message, bool& handled, DeliveryOutcome& outcome);
    std::vector<std::string> recipientsFor(cMessage& message);
    void dropDuplicates(const cMessage& message, std::vector<std::string>& recipients);
    DeliveryOutcome nowhereToGo(cMessage& message);
    std::vector<std::string> decideAddresses(cMessage& message, const std::vector<std::string>& recipients,
                                             bool decided);
    std::vector<std::string> sendEnvelope(cMessage& message, const std::string& sender,
                                          const std::vector<std::string>& addresses, bool reroutedBefore,
                                          std::vector<std::string>& deferred, DeliveryOutcome& outcome);
    // What the server answered to one envelope (MAIL FROM and the RCPT TOs).
    struct EnvelopeReplies {
        bool senderAccepted = false;
        std::string senderReply;             // the reply to MAIL FROM
        std::vector<std::string> accepted;   // recipients taken (250, 251)
        std::vector<std::string> deferred;   // recipients the server asks to try later (4xx)
        std::string senderRejectedReply;     // a RCPT TO reply that refused the sender; ends the envelope
    };
    EnvelopeReplies sendEnvelopeGroup(const std::string& sender, const std::vector<std::string>& addresses);
    bool judgeRecipientReply(const std::string& address, const std::string& reply, EnvelopeReplies& replies);
    bool senderRefused(cMessage& message, const std::string& reply, DeliveryOutcome& outcome);
    std::vector<std::string> recipientsOutcome(cMessage& message, EnvelopeReplies& replies, bool reroutedBefore,
                                               std::vector<std::string>& deferred, DeliveryOutcome& outcome);
    std::string decideAddress(cMessage& message, const std::string& recipient, bool& drop);
    DeliveryOutcome sendData(cMessage& message, const std::vector<std::string>& accepted,
                             const std::vector<std::string>& deferred, bool reroutedBefore);
    DeliveryOutcome retryLater(const std::string& reply);
    DeliveryOutcome oddRefusal(cMessage& message, const std::string& reply);
    void recordDelivery(const cMessage& message, const std::vector<std::string>& accepted);

    DeliveryOutcome applyReaction(cMessage& message, uint32_t reactValue, WarningReason reason,
                                  const std::string& reply, bool reroutedBefore);
    DeliveryOutcome moveAway(cMessage& message, const char* subfolder, const std::string& transferState,
                             bool notify, WarningReason reason, const std::string& reply);
    void composeWarning(WarningReason reason, const std::string& fileName, const std::string& reply);

    const Korvex_Configuration& config_;
    DeliveryContext& context_;
    std::function<void(std::unique_ptr<cMessage>)> queueWarning_;
    RecipientRules rules_;
    SmtpClient client_;
};

// The reroute wish of the account a message came from, as the download
// stores it in the message: rerouteUnknown (Reroute_unknown) and rerouteUnknownTo
// (Reroute_unknown_to), so that it survives in the queue file.
AccountReroute RerouteOf(const cMessage& message);

// The Message-ID used for the duplicate check: the message identity trimmed,
// "NO_INFO" when empty.
std::string DuplicateKey(const cMessage& message);

}  // namespace korvex
