/*
 * Feeds one FileLists object through a cycle: LoadCycleFileLists fills it from the program folder,
 * and MapVentaroRecipients later reads it to rewrite recipients, so the load comes first. Both
 * steps parse addresses through ScanAddresses, handed to FileLists by the scan adapter.
 */
#include "service/cycle/CycleFileLists.h"

#include <algorithm>

#include "base/Strings.h"
#include "base/ccException.h"
#include "config/lists/FileLists.h"
#include "config/model/Korvex_Configuration.h"
#include "log/LogWriter.h"
#include "message/cMessage.h"
#include "message/header/AddressScanner.h"
#include "net/deliver/WarningMails.h"

namespace korvex {
namespace {

std::vector<std::string> scan(std::string_view text) { return ScanAddresses(text); }

// The separator goes only between items, so {a,b} with ";" gives a;b.
std::string joined(const std::vector<std::string>& items, const char* separator) {
    std::string out;
    for (const std::string& item : items) out += (out.empty() ? "" : separator) + item;
    return out;
}

void queueVentaroWarning(const std::string& error, const Korvex_Configuration& config, const std::string& folder,
                         MessageQueue& queue, MessageFileNamer* namer, const std::string& hostName) {
    const WarningMailText text{"Your Korvex software on ",
                               "WARNING: Fehler beim Laden des Ventaro Datenfiles [Server: ",
                               {"Beim Laden des rules.txt Datenfiles trat dieser Fehler auf: " + error + "."}};
    WarningMailInput input;
    input.postmaster = config.Postmaster;
    input.hostName = hostName.empty() ? LocalHostName() : hostName;
    // A ccException while building the warning mail is only logged, so the loading step does not
    // fail a second time.
    try {
        queue.push_back(NewWarningMessage(text, input, folder, namer));
    } catch (const ccException& failure) {
        LogLine(failure.Text());
    }
}

}  // namespace

void LoadCycleFileLists(FileLists& lists, const Korvex_Configuration& config, const std::string& folder,
                        MessageQueue& queue, MessageFileNamer* namer, const std::string& hostName) {
    // Runs even with VENTARO off and is not guarded here, so its errors reach the caller.
    lists.LoadReplacements(folder);
    if (!config.VENTARO_enable) return;
    try {
        lists.LoadVentaroLists(folder, scan);
    } catch (const ccException& error) {
        LogLine(error.Text());
        queueVentaroWarning(error.Text(), config, folder, queue, namer, hostName);
    }
}

void MapVentaroRecipients(cMessage& message, std::vector<std::string>& recipients, const FileLists& lists,
                          const Korvex_Configuration& config) {
    const std::vector<std::string> senders = ScanAddresses(message.senderAddress);
    // Falls back to the raw sender text when no address can be scanned from it.
    const std::string sender = senders.empty() ? message.senderAddress : senders.front();
    const VentaroPrefixes prefixes{config.VENTARO_prefix_case_1, config.VENTARO_prefix_case_2,
                                   config.VENTARO_prefix_case_3};
    std::vector<std::string> mapped;
    // Duplicates across recipients are dropped in first-seen order, so a and b both mapped to x
    // give just x.
    for (const std::string& recipient : recipients)
        for (const std::string& address : ScanAddresses(lists.MapVentaroRecipient(sender, recipient, prefixes, scan)))
            if (std::find(mapped.begin(), mapped.end(), address) == mapped.end()) mapped.push_back(address);
    const std::string target = Trimmed(message.targetAddress);
    message.SetOrAddHeader("X-IC-OriginalTo", target.empty() ? joined(recipients, ", ") : target);
    message.SetOrAddHeader("X-IC-RuleRecipients", joined(mapped, ";"));
    message.SetOrAddHeader("X-IC-TransferedToSMTP", config.SMTP_Server);
    // Replaced only after all three headers are set, so a header failure leaves the recipients
    // unmapped.
    recipients = std::move(mapped);
}

}  // namespace korvex
