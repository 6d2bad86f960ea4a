#include "service/cycle/ProcessingCycle.h"

#include <strings.h>

#include <algorithm>
#include <chrono>

#include "log/Catalogue.h"
#include "log/EventLog.h"
#include "log/LogWriter.h"
#include "base/DurableFile.h"
#include "base/Strings.h"
#include "base/ccException.h"
#include "filter/spam/HostAddressCacheFile.h"
#include "filter/spam/SpamCheck.h"
#include "filter/spam/ZoneListUpdate.h"
#include "filter/update/SignatureUpdate.h"
#include "filter/virus/VirusScan.h"
#include "message/archive/Archive.h"
#include "message/directory/LdapMailboxDirectory.h"
#include "message/queue/MemoryFiles.h"
#include "message/queue/MessageQueue.h"
#include "net/deliver/DeliveryQueue.h"
#include "net/deliver/DeliveryRecipients.h"
#include "net/fetch/DownloadBatch.h"
#include "net/fetch/DownloadEntry.h"
#include "net/fetch/DownloadHandOver.h"
#include "net/fetch/MailboxDownloader.h"
#include "net/socket/ccLineSocket.h"
#include "service/cycle/CycleFileLists.h"
#include "service/shell/CKorvexSrvApp.h"
#include "service/shell/ServiceFlags.h"

namespace korvex {
namespace {

constexpr auto kProgressInterval = std::chrono::milliseconds(250);

// The work lists of one cycle: loaded at its start, saved at its end.
struct CycleLists {
    MessageQueue queue;
    std::vector<cUID_Downloaded> uids;
    std::vector<cMessage_Sent> sentIds;
};

// Saves everything and hangs up, also when the cycle is left by an exception:
// what was downloaded must reach the queue file, and a dialled line must drop.
class CycleEnd {
public:
    CycleEnd(CKorvexSrvApp& app, CycleLists& lists) : app_(app), lists_(lists) {}
    ~CycleEnd() {
        app_.dialUp().HangUp(app_.Schedules());
        const std::string& folder = app_.programFolder();
        SaveMessageIds(lists_.sentIds, folder);
        SaveUids(lists_.uids, folder);
        SaveHostAddressCache(ProcessHostAddressCache(), folder);
        SaveQueue(lists_.queue, folder);
        app_.cycleRunning = false;
    }
    CycleEnd(const CycleEnd&) = delete;
    CycleEnd& operator=(const CycleEnd&) = delete;

private:
    CKorvexSrvApp& app_;
    CycleLists& lists_;
};

void loadLists(CKorvexSrvApp& app, CycleLists& lists) {
    const std::string& folder = app.programFolder();
    LoadMessageIds(lists.sentIds, folder);
    LoadUids(lists.uids, folder);
    LoadQueue(lists.queue, QueueLoadSettings{folder, nullptr, app.ReplaceInvalidchars});
    RecoverDownloads(folder, lists.queue, lists.uids, DownloadCreationSettings(app), nullptr, &app.Rules);
}

// A full disk cuts a download short and cannot even take the log line, so
// the space is checked before each download window; syslog needs no disk.
bool enoughFreeSpace(CKorvexSrvApp& app) {
    const auto free = FreeMegabytes(app.programFolder());
    if (!free || *free >= app.Min_Free_MB) return true;
    const std::string text = FormatText("Download angehalten: %s hat nur %d MB frei, Advanced\\Min_Free_MB verlangt %d MB",
                                        app.programFolder(), static_cast<long long>(*free),
                                        static_cast<long long>(app.Min_Free_MB));
    LogLine(text);
    Events().Warning(text);
    app.phaseFailed = true;
    return false;
}

void downloadAccounts(CKorvexSrvApp& app, CycleLists& lists) {
    DownloadContext context{app, lists.queue, lists.uids};
    context.programFolder = app.programFolder();
    context.automaticSourceIp = &app.automaticSourceIp;
    for (const auto& account : app.Accounts) {
        if (!AccountDueInCycle(account, app.cycleCounter)) continue;
        if (!enoughFreeSpace(app)) return;  // what is queued is still delivered
        const std::string label = account.Displayname.empty() ? account.Username + "/" + account.Server
                                                              : account.Displayname;
        app.SetStatus("Hole Mail von " + label + "...");
        // At most a few status lines a second: each rewrites the status file
        // and flushes the log, which per message would cost more than the message.
        context.progress = [&app, label, shown = std::chrono::steady_clock::time_point{}](unsigned done,
                                                                                         unsigned total) mutable {
            const auto now = std::chrono::steady_clock::now();
            if (done != 1 && done != total && now - shown < kProgressInterval) return;
            shown = now;
            app.SetStatus("Hole Mail von " + label + "... " + std::to_string(done) + "/" + std::to_string(total));
        };
        if (!MailboxDownloader(account, context).Download()) app.phaseFailed = true;
    }
}

// An error here ends the download phase only; delivery still runs for what is queued.
void downloadPhase(CKorvexSrvApp& app, int argument, CycleLists& lists) {
    try {
        if (app.Accounts.empty()) throw ccException(CatalogueTemplate(Text::NoMailboxHost));
        LogLine(CatalogueTemplate(Text::MailFetchStarted));
        LoadCycleFileLists(app.fileLists, app, app.programFolder(), lists.queue);
        if (argument == 0) downloadAccounts(app, lists);
        AgeDownloadedUids(lists.uids, app.Accounts, std::time(nullptr));
    } catch (const std::exception& e) {
        const std::string reason = e.what();
        LogLine(CatalogueTemplate(Text::DownloadFailed) + (reason.empty() ? "Unknown Error" : reason));
        app.phaseFailed = true;
    } catch (...) {
        LogLine(CatalogueTemplate(Text::DownloadFailed) + "Unknown Error");
        app.phaseFailed = true;
    }
}

// A failed check leaves the messages queued for the next cycle; delivery goes on.
void spamPhase(CKorvexSrvApp& app, CycleLists& lists) {
    if (app.Enable_Antispam) UpdateZoneListDaily(app, app.programFolder());
    try {
        const SpamCheckReport report = RunSpamCheck(lists.queue, SpamSettings::From(app));
        if (report.judged > 0)
            LogLine(FormatText("Spam check: %zu messages judged, %zu spam, %zu deleted", report.judged, report.spam,
                               report.deleted));
    } catch (const std::exception& e) {
        LogLine(std::string("Spam check failed: ") + e.what());
    }
}

// A message that failed its scan is logged there and stays unscanned for the next cycle.
void virusPhase(CKorvexSrvApp& app, CycleLists& lists) {
    if (app.Enable_Antivirus == 0 || lists.queue.empty()) return;
    try {
        if (app.Enable_Antivirus == 2) PrepareScanEngine(app.programFolder());
        const VirusScanReport report = ScanQueue(lists.queue, VirusSettings::From(app, app.programFolder()));
        if (report.scanned > 0)
            LogLine(FormatText("Virus scan: %zu messages scanned, %zu infected, %zu deleted", report.scanned,
                               report.infected, report.deleted));
    } catch (const std::exception& e) {
        LogLine(std::string("Virus scan failed: ") + e.what());
    }
}

void filterPhase(CKorvexSrvApp& app, CycleLists& lists) {
    SaveQueue(lists.queue, app.programFolder());
    virusPhase(app, lists);
    spamPhase(app, lists);
    ArchiveQueue(lists.queue, ArchiveSettings::From(app));
    SaveQueue(lists.queue, app.programFolder());
}

// With the local server named "VOID" the downloaded mail is only logged.
void dropVoidQueue(CKorvexSrvApp& app, CycleLists& lists) {
    LogLine("Exchange is VOID - dropping all downloaded messages");
    const RecipientRules rules{app.Domains, app.Exchanged_Domains, app.unknown_user_string};
    for (auto& message : lists.queue) {
        if (message->senderAddress.empty()) LogLine(CatalogueTemplate(Text::NoSender));
        LogLine(CatalogueText(Text::MailFrom, message->senderAddress.c_str()));
        const RecipientSelection selection = SelectRecipients(*message, rules, app.Postmaster);
        if (selection.toPostmaster) LogLine(CatalogueTemplate(Text::NoLocalRecipients));
        for (const auto& recipient : selection.recipients) LogLine(CatalogueText(Text::ForwardedTo, recipient.c_str()));
        message->DeleteFile();
    }
    lists.queue.clear();
}

// Mail with no local recipient has nowhere to go without a postmaster: the
// delivery keeps it in "badmail"; say so once per run, not once per message.
void warnWithoutPostmaster(const CKorvexSrvApp& app) {
    static bool warned = false;
    if (warned || !Trimmed(app.Postmaster).empty()) return;
    warned = true;
    const std::string text = "SMTP\\Postmaster is empty: mail without a local recipient goes to badmail";
    LogLine(text);
    Events().Warning(text);
}

void deliverPhase(CKorvexSrvApp& app, CycleLists& lists) {
    warnWithoutPostmaster(app);
    if (lists.queue.empty()) return;
    app.SetStatus("Mail Übertragung an " + app.SMTP_Server + " (" + std::to_string(lists.queue.size()) +
                  " Messages)");
    LdapMailboxDirectory directory(LdapDirectorySettings::From(app));
    DeliveryContext context;
    context.programFolder = app.programFolder();
    context.sentIds = &lists.sentIds;
    context.directory = &directory;
    context.ventaroMapping = [&app](cMessage& message, std::vector<std::string>& recipients) {
        MapVentaroRecipients(message, recipients, app.fileLists, app);
    };
    DeliverQueue(lists.queue, app, context);
}

}  // namespace

bool AccountDueInCycle(const POP3_IMAP_Properties& account, uint32_t cycleCounter) {
    const uint32_t divisor = std::max<uint32_t>(1, account.Schedule_delay);
    return cycleCounter % divisor == 0;
}

void AgeDownloadedUids(std::vector<cUID_Downloaded>& uids, const std::vector<POP3_IMAP_Properties>& accounts,
                       std::time_t now) {
    const auto keep = [&](const cUID_Downloaded& record) {
        if (record.removed) return false;
        const long long days = (now - record.stored) / 86400;
        if (days >= 2001) return false;
        for (const auto& account : accounts) {
            if (record.uid.rfind(UidKey(account.Server, account.Username, ""), 0) != 0) continue;
            if (account.Leave_Mail_on_Host == 2) return days <= account.Leave_Mail_on_Host_days + 2LL;
            if (account.Leave_Mail_on_Host == 0) return days <= 2;
            return true;
        }
        return false;  // its account is gone
    };
    std::erase_if(uids, [&](const cUID_Downloaded& record) { return !keep(record); });
}

void ProcessingCycle(CKorvexSrvApp& app, int argument) {
    if (app.cycleRunning) return;
    app.cycleRunning = true;
    app.saveAfterCycle = false;
    app.cycleCounter = app.cycleCounter >= 10000 ? 0 : app.cycleCounter + 1;
    if (app.Use_Dialup && !app.dialUp().Dial(app.Schedules()).connected) {
        app.cycleRunning = false;
        return;
    }
    // SIGTERM ends every conversation at its next wait instead of after its time-out.
    ccLineSocket::SetStopFlag(&Flags().stopRequest);
    CycleLists lists;
    CycleEnd end(app, lists);
    loadLists(app, lists);
    CheckForUpdate(app, app.programFolder(), false);
    // Each phase's lines are in the file before the next phase begins: a
    // process killed later loses none of them.
    downloadPhase(app, argument, lists);
    Log().Flush();
    filterPhase(app, lists);
    Log().Flush();
    // Outgoing mail goes to the provider now that the line is up; warning
    // mails about outgoing mail join this cycle's delivery.
    app.ForwardOutgoing(true, &lists.queue);
    if (app.saveAfterCycle) {
        app.SaveConfiguration(kProductKey);
        app.saveAfterCycle = false;
    }
    if (strcasecmp(app.SMTP_Server.c_str(), "VOID") == 0 && !lists.queue.empty())
        dropVoidQueue(app, lists);
    else
        deliverPhase(app, lists);
    Log().Flush();
}

}  // namespace korvex
