/*
 * Runs the virus scan over a message queue and applies the configured action to each infected
 * message. ScanQueue walks the queue. For each message, scanMessage reads and decodes the file and
 * hands each part to ScanAttachment. ScanAttachment uses either the external scanner or the
 * CScanner singleton, which ScanQueue initialises first in mode 2. An infected verdict goes to
 * handleInfected, which marks the message, wraps it in the warning mail and applies
 * settings.action. The cMessage fields targetAddress, envelopeCandidates, useHeaders, deleteFlag,
 * infected and virusScanned are the state these steps share. A final pass removes infected
 * messages flagged for deletion.
 */
#include "filter/virus/VirusScan.h"

#include <algorithm>

#include "base/DurableFile.h"
#include "base/Strings.h"
#include "base/ccException.h"
#include "config/model/Korvex_Configuration.h"
#include "filter/virus/CScanner.h"
#include "filter/virus/VirusWarningMail.h"
#include "log/Catalogue.h"
#include "log/LogWriter.h"
#include "message/cMessage.h"
#include "net/deliver/WarningMails.h"

namespace korvex {
namespace {

// Header that divertToOperator sets to the operator address on a diverted message.
constexpr const char* kTargetHeader = "X-KORVEX-TARGETADDRESS";

// Attachment names come from the sender: one log line each, whatever they hold.
std::string printable(std::string_view name) {
    std::string text(name.substr(0, 200));
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    return text;
}

// Result for a whole message; the default value means clean. report carries the attachment
// scanner's output lines into the warning mail, which shows them in mode 1.
struct MessageVerdict {
    bool infected = false;
    std::string virusName;
    std::vector<std::string> report;
};

MessageVerdict scanMessage(const cMessage& message, const VirusSettings& settings) {
    const long long size = message.GetFileSize();
    // Checked on the file size before reading, so a message above maxMessageBytes (100 MiB by
    // default) is never loaded into memory.
    if (size > static_cast<long long>(settings.limits.maxMessageBytes)) {
        LogLine("Mail " + message.fileName + " cannot be decoded for the virus scan (larger than the limit): treated as infected");
        return {true, "not scanned: too large to decode", {}};
    }
    std::string bytes;
    // Thrown outside the try below, so the error reaches ScanQueue, which leaves the message
    // unscanned for the next cycle.
    if (!ReadWholeFile(message.FilePath(), bytes))
        throw ccException(CatalogueText(Text::FileReadWriteFailed, message.fileName));
    try {
        // A decoding that hits a limit returns a refusal instead of throwing; the refusal text
        // then becomes the virus name shown in the warning.
        const DecodedMail mail = DecodeAttachments(bytes, settings.limits);
        if (!mail.refusal.empty()) {
            LogLine("Mail " + message.fileName + " cannot be decoded for the virus scan (" + mail.refusal +
                    "): treated as infected");
            return {true, "not scanned: " + mail.refusal, {}};
        }
        // Stops at the first infected part, so the remaining parts are not scanned. A mail with no
        // non-empty parts comes out clean.
        for (const auto& part : mail.parts) {
            AttachmentVerdict verdict = ScanAttachment(settings, part.name, part.data);
            if (verdict.infected) return {true, std::move(verdict.virusName), std::move(verdict.report)};
        }
    } catch (const std::exception& error) {
        // the mail is delivered in this cycle all the same: unscanned must not mean clean
        LogLine("Mail " + message.fileName + " could not be scanned (" + error.what() + "): treated as infected");
        return {true, std::string("not scanned: ") + error.what(), {}};
    }
    return {};
}

// The infected mail becomes the attachment of the warning mail.
void wrap(cMessage& message, const MessageVerdict& verdict, const VirusSettings& settings) {
    VirusWarningInput input;
    input.operatorAddress = settings.operatorAddress;
    input.hostName = settings.hostName;
    input.boundary = VirusWarningBoundary(message.fileName);
    input.sender = message.senderAddress;
    // When delivery goes by the headers, or no target address is set, the warning names the
    // envelope candidates as the recipients.
    input.recipients = message.useHeaders || message.targetAddress.empty() ? message.envelopeCandidates : message.targetAddress;
    input.subject = message.subject;
    input.virusName = verdict.virusName;
    // Only mode 1 makes the warning show the scanner's report lines.
    input.externalScanner = settings.mode == 1;
    input.scannerReport = verdict.report;
    // Head and tail go around the whole existing message text. MakeDurable is called only after
    // both are in place.
    message.PrependText(VirusWarningHead(input));
    message.AppendText(VirusWarningTail(input.boundary));
    message.MakeDurable();
}

void divertToOperator(cMessage& message, const VirusSettings& settings) {
    try {
        message.SetHeader(kTargetHeader, settings.operatorAddress);
    } catch (const ccException& error) {
        LogLine(error.Text());  // the fields below decide the delivery all the same
    }
    // With headers ignored and the target replaced, delivery goes to the operator only.
    message.useHeaders = false;
    message.targetAddress = settings.operatorAddress;
}

// Action 1 leaves the routing as it is, so the wrapped mail goes to its original recipients.
// Action 2 appends the operator, space-separated, to both recipient lists. Unknown actions change
// nothing.
void act(cMessage& message, const VirusSettings& settings) {
    switch (settings.action) {
        case 0:
            divertToOperator(message, settings);
            return;
        case 1:
            return;
        case 2:
            message.targetAddress += " " + settings.operatorAddress;
            message.envelopeCandidates += " " + settings.operatorAddress;
            return;
        case 3:
            message.deleteFlag = true;
            return;
        default:
            return;
    }
}

void handleInfected(cMessage& message, const MessageVerdict& verdict, const VirusSettings& settings) {
    message.infected = true;
    message.virusName = verdict.virusName;
    LogLine(CatalogueText(Text::VirusFound, verdict.virusName, message.subject, message.senderAddress));
    // Action 3 deletes without building the warning; ScanQueue removes the file at the end of the
    // cycle.
    if (settings.action == 3) {
        message.deleteFlag = true;
        return;
    }
    try {
        // If wrap or act throws a ccException, the catch below routes the mail to the operator
        // only, even under action 1 or 2.
        wrap(message, verdict, settings);
        act(message, settings);
    } catch (const ccException& error) {
        // unwrapped, the mail must not reach its recipients: only the operator gets it
        LogLine(error.Text() + " - infected mail goes to the virus operator only");
        message.useHeaders = false;
        message.targetAddress = settings.operatorAddress;
    }
}

}  // namespace

VirusSettings VirusSettings::From(const Korvex_Configuration& config, const std::string& programFolder) {
    VirusSettings settings;
    settings.mode = config.Enable_Antivirus;
    settings.action = config.AV_Deliver_or_Divert;
    settings.operatorAddress = Trimmed(config.Virus_Operator);
    settings.hostName = LocalHostName();
    settings.external.program = Trimmed(config.Scanner_EXE);
    settings.external.args = ScannerArguments(config.Scanner_Args);
    // A configured timeout of 0 becomes 1 second.
    settings.external.limit = std::chrono::seconds(std::max<uint32_t>(1, config.Scanner_Timeout));
    settings.external.workFolder = programFolder;
    settings.engineFolder = programFolder + "/" + kEngineFilesFolder;
    return settings;
}

AttachmentVerdict ScanAttachment(const VirusSettings& settings, const std::string& name, std::string_view data) {
    LogLine(CatalogueText(Text::ScanningAttachment, printable(name)));
    // Mode 1 delegates entirely to the external scanner, including its report and its failure
    // handling.
    if (settings.mode == 1) return RunExternalScanner(settings.external, data, name);
    AttachmentVerdict verdict;
    // Mode 0, an unknown mode, or an engine that failed to initialise gives a clean verdict.
    if (settings.mode != 2 || !CScanner::Instance().Initialised()) return verdict;
    try {
        // The engine returns the name of the virus it found; an empty name means clean.
        verdict.virusName = CScanner::Instance().ScanData(data, printable(name));
    } catch (const ccException& error) {
        LogLine(error.Text() + " - attachment counted as infected");
        // A failed engine scan gets a non-empty name, so the check below counts it as infected.
        verdict.virusName = "not scanned: " + error.Text();
    }
    verdict.infected = !verdict.virusName.empty();
    if (verdict.infected) LogLine(CatalogueText(Text::VirusInAttachment, printable(name)));
    return verdict;
}

VirusScanReport ScanQueue(MessageQueue& queue, const VirusSettings& settings) {
    VirusScanReport report;
    // Nothing is logged or scanned when the feature is off or the queue is empty.
    if ((settings.mode != 1 && settings.mode != 2) || queue.empty()) return report;
    LogLine(CatalogueTemplate(Text::VirusScanStarting));
    // A failed initialisation only logs. The cycle continues, and ScanAttachment then reports
    // every part clean.
    if (settings.mode == 2 && !CScanner::Instance().Initialise(settings.engineFolder))
        LogLine("Scan engine unavailable (no signatures in " + settings.engineFolder + "): mail passes unscanned");
    // Only a warning: diverted or copied infected mail then gets an empty operator address.
    if ((settings.action == 0 || settings.action == 2) && settings.operatorAddress.empty())
        LogLine("Antivirus\\Virus_Operator and SMTP\\Postmaster are empty: infected mail has no operator");
    int number = 0;
    for (auto& message : queue) {
        // The counter also includes the messages skipped below.
        LogLine(CatalogueText(Text::ScanningMessage, ++number));
        // Messages scanned in an earlier cycle, and ones already marked for deletion, are skipped.
        if (message->virusScanned || message->deleteFlag) continue;
        try {
            const MessageVerdict verdict = scanMessage(*message, settings);
            // Counted only when scanMessage returned; an unreadable file is not counted.
            ++report.scanned;
            if (verdict.infected) {
                ++report.infected;
                handleInfected(*message, verdict, settings);
            }
            // after the rewrites, which clear it: the wrapped mail holds the virus still
            message->virusScanned = true;
        } catch (const ccException& error) {
            // virusScanned stays false here, so the next cycle scans the message again.
            LogLine(error.Text());
        }
    }
    if (report.infected == 0) LogLine(CatalogueTemplate(Text::NoVirusFound));
    // Only messages that are both infected and flagged for deletion lose their file here; other
    // flagged messages are left in the queue.
    for (auto& message : queue) {
        if (!message->deleteFlag || !message->infected) continue;
        message->DeleteFile();
        ++report.deleted;
    }
    // Uses the same condition as the loop above, after the files are gone, so report.deleted
    // equals the number of messages erased.
    std::erase_if(queue, [](const auto& message) { return message->deleteFlag && message->infected; });
    return report;
}

}  // namespace korvex
