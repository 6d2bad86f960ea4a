#include "net/fetch/DownloadHandOver.h"

#include "config/model/Korvex_Configuration.h"
#include "message/cMessage.h"

namespace korvex {

MessageCreationSettings DownloadCreationSettings(const Korvex_Configuration& configuration) {
    MessageCreationSettings settings;
    settings.headerSwitches[0] = configuration.Enable_Receivedfor;
    settings.headerSwitches[1] = configuration.Check_DELIVERED_TO;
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

void LabelDownloadedMessage(cMessage& message, const POP3_IMAP_Properties& account) {
    message.accountLabel = account.Displayname;
    message.sourceMailbox = {account.Displayname, account.Server, account.Username};
    message.state = 0;
}

void HandOverDownloadedMessage(std::unique_ptr<cMessage> message, const POP3_IMAP_Properties& account,
                               MessageQueue& queue) {
    LabelDownloadedMessage(*message, account);
    message->RepairSenderDomainQuietly();
    if (account.Distribute != 1) {
        message->useHeaders = false;
        message->targetAddress = account.Forward_all_to;
    }
    message->rerouteUnknown = account.Reroute_unknown;
    message->rerouteUnknownTo = account.Reroute_unknown_to;
    queue.push_back(std::move(message));
}

}  // namespace korvex
