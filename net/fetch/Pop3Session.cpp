#include "net/fetch/Pop3Session.h"

#include <algorithm>
#include <cstdlib>
#include <unordered_map>
#include <thread>

#include "base/Strings.h"
#include "log/Catalogue.h"
#include "log/LogWriter.h"
#include "base/ccException.h"
#include "message/cMessage.h"
#include "net/fetch/DownloadBody.h"
#include "net/fetch/PipelineWindow.h"
#include "net/fetch/OAuthLogin.h"
#include "net/socket/MessageContentScope.h"
#include "net/socket/ccAbstractSocket.h"

namespace korvex {
namespace {

// Listing lines are read with ReadLine: the reply reader skips lines as short
// as the closing ".".
bool isListingEnd(std::string_view line) { return line.starts_with(".\r\n"); }

// The leading number of a listing line and what follows its first blank.
int leadingNumber(const std::string& line) { return std::atoi(line.c_str()); }

std::string afterFirstBlank(const std::string& line, bool& hasBlank) {
    const size_t blank = line.find(' ');
    hasBlank = blank != std::string::npos;
    return hasBlank ? WithoutLineEnd(line.substr(blank + 1)) : std::string();
}

void logList(const std::string& text) { LogLine(CatalogueTemplate(Text::NoMailOnHost) + text); }

// "DELE n" is a dozen bytes and its answer a few dozen: this many of either
// fit in any socket buffer, so neither side can block the other, and a
// mailbox of a thousand messages is deleted in two round trips.
constexpr size_t kDeletesInFlight = 512;

// A listing longer than any mailbox we serve is a server gone wrong.
void checkListingSize(size_t entries) {
    if (entries >= kMaxListingEntries)
        throw ccException(FormatText("More than %d lines in the message listing", static_cast<int>(kMaxListingEntries)));
}

// The bound of one step: the mailbox time-out plus what `bytes` take at the
// slowest rate we wait for; it grows further with every byte that arrives.
void limitStep(ccAbstractSocket& socket, int timeout, long long bytes) {
    socket.SetOverallLimit(std::chrono::seconds(timeout + std::max(0LL, bytes) / kMinBytesPerSecond), kMinBytesPerSecond);
}

}  // namespace

bool CapabilityLineNames(std::string_view line, std::string_view name) {
    const std::string trimmed = Trimmed(line);
    return UpperCase(trimmed.substr(0, trimmed.find(' '))) == UpperCase(name);
}

Pop3Session::Pop3Session(ccAbstractSocket& socket, DownloadTrace& trace, DownloadSessionSettings settings)
    : socket_(socket), trace_(trace), settings_(std::move(settings)) {
    if (!settings_.sleep) settings_.sleep = [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); };
}

std::string Pop3Session::reply() { return trace_.ReplyFrom(socket_); }

std::string Pop3Session::line() { return trace_.LineFrom(socket_); }

std::string Pop3Session::command(const std::string& text, Text refusedText) {
    socket_.DrainLines();
    socket_.SendLine(text + "\r\n");
    std::string answer = reply();
    if (!answer.starts_with("+OK")) throw ccException(CatalogueText(refusedText, WithoutLineEnd(answer).c_str()));
    return answer;
}

void Pop3Session::Login(const std::string& greeting) {
    limitStep(socket_, settings_.mailboxTimeout, 0);
    if (!greeting.starts_with("+OK"))
        throw ccException(CatalogueText(Text::MailboxHostUnreachable, settings_.server.c_str(), WithoutLineEnd(greeting).c_str()));
    if (!settings_.accessToken.empty()) return Pop3OAuthLogin(socket_, trace_, settings_);
    command("USER " + settings_.user, Text::UserRefused);
    command("PASS " + settings_.password, Text::PasswordRefused);  // the protocol log masks it
    pipelined_ = settings_.pipelining && offersPipelining();
}

// Asked after the login: what a server offers may depend on the user.
bool Pop3Session::offersPipelining() {
    socket_.DrainLines();
    socket_.SendLine("CAPA\r\n");
    if (!reply().starts_with("+OK")) return false;
    bool pipelining = false;
    size_t lines = 0;
    for (std::string capability = line(); !isListingEnd(capability); capability = line()) {
        checkListingSize(lines++);
        pipelining = pipelining || CapabilityLineNames(WithoutLineEnd(capability), "PIPELINING");
    }
    return pipelining;
}

// UIDL, sent once more after a pause when refused: some servers build their
// UID list on the first request.
Pop3Session::Step Pop3Session::uidlStep(MailboxListing& listing) {
    socket_.DrainLines();
    socket_.DrainLines();
    socket_.SendLine("UIDL\r\n");
    std::string answer = reply();
    if (!answer.starts_with("+OK")) {
        settings_.sleep(std::chrono::seconds(3));
        socket_.DrainLines();
        socket_.DrainLines();
        socket_.SendLine("UIDL\r\n");
        answer = reply();
        // Draining after a "+OK" would swallow the listing itself.
        if (!answer.starts_with("+OK")) {
            settings_.sleep(std::chrono::seconds(3));
            socket_.DrainLines();
        }
    }
    if (!answer.starts_with("+OK")) return Step::Failed;
    for (std::string entryLine = line(); !isListingEnd(entryLine); entryLine = line()) {
        checkListingSize(listing.size());
        cPOP_Message entry;
        entry.number = leadingNumber(entryLine);
        bool hasBlank = false;
        const std::string uid = afterFirstBlank(entryLine, hasBlank);
        // A line without a uid gives an entry no key can ever match.
        if (hasBlank) entry.uid = UidKey(settings_.server, settings_.user, uid);
        listing.push_back(std::move(entry));
    }
    return Step::Ok;
}

void Pop3Session::skipListing() {
    for (size_t lines = 0; !isListingEnd(line()); ++lines) checkListingSize(lines);
}

Pop3Session::Step Pop3Session::listStep(MailboxListing& listing, bool withUids) {
    socket_.DrainLines();
    socket_.SendLine("LIST\r\n");
    if (!reply().starts_with("+OK")) return Step::Failed;
    std::unordered_map<int, size_t> byNumber;
    for (size_t i = 0; i < listing.size(); ++i) byNumber[listing[i].number] = i;  // the last one wins
    size_t lines = 0;
    for (std::string entryLine = line(); !isListingEnd(entryLine); entryLine = line()) {
        checkListingSize(lines++);
        const int number = leadingNumber(entryLine);
        bool hasBlank = false;
        const std::string sizeText = afterFirstBlank(entryLine, hasBlank);
        char* end = nullptr;
        long long size = std::strtoll(sizeText.c_str(), &end, 10);
        if (end == sizeText.c_str()) size = 1;  // no number: the message is still fetched
        if (!withUids) {
            listing.push_back({.number = number, .size = size, .listed = true});
            continue;
        }
        const auto at = byNumber.find(number);
        cPOP_Message* found = at == byNumber.end() ? nullptr : &listing[at->second];
        if (!found) {
            logList(FormatText(" Message %d from LIST command wasn't not found in UIDL command", number));
            skipListing();
            return Step::Failed;
        }
        found->size = size;
        found->listed = true;
    }
    for (const auto& entry : listing)
        if (withUids && !entry.listed) {
            logList(FormatText(" Message %d from UIDL command wasn't not found in LIST command", entry.number));
            return Step::Failed;
        }
    return Step::Ok;
}

MailboxListing Pop3Session::List() {
    limitStep(socket_, settings_.mailboxTimeout, 0);
    bool uidlAnswered = false;
    for (int attempt = 1; attempt <= kListTries; ++attempt) {
        if (attempt > 1) logList(FormatText(" # %d.", attempt));
        MailboxListing listing;
        if (uidlStep(listing) != Step::Ok) continue;
        uidlAnswered = true;
        if (listStep(listing, true) == Step::Ok) {
            useUids_ = true;
            return listing;
        }
    }
    // A server without UIDL: every message counts as new and no UID is kept.
    if (!uidlAnswered) {
        useUids_ = false;
        MailboxListing listing;
        if (listStep(listing, false) == Step::Ok) return listing;
    }
    throw ccException("Error when using UIDL or LIST command");
}

bool Pop3Session::Retrieve(cPOP_Message& entry, cMessage& message) {
    limitStep(socket_, settings_.mailboxTimeout, entry.size);
    // Stale lines from before; a server that keeps sending is not waited out.
    for (size_t n = 0; n < ccAbstractSocket::kMaxDrainLines && socket_.HasLine(); ++n) {
        line();
        settings_.sleep(std::chrono::milliseconds(100));
    }
    socket_.SendLine(FormatText("RETR %d\r\n", entry.number));
    return receiveMessage(entry, message);
}

void Pop3Session::SendRetrieve(const cPOP_Message& entry) { socket_.SendLine(FormatText("RETR %d\r\n", entry.number)); }

bool Pop3Session::ReceiveRetrieved(cPOP_Message& entry, cMessage& message) {
    limitStep(socket_, settings_.mailboxTimeout, entry.size);
    return receiveMessage(entry, message);
}

bool Pop3Session::receiveMessage(cPOP_Message& entry, cMessage& message) {
    std::string answer = reply();
    while (answer.find("X-Keepalive: NOOP") != std::string::npos) answer = reply();
    if (answer.find("-ERR MESSAGE CORRUPTED") != std::string::npos) {
        LogLine(CatalogueText(Text::RetrFailed, WithoutLineEnd(answer).c_str()));
        return false;
    }
    if (!answer.starts_with("+OK")) throw ccException(CatalogueText(Text::RetrFailed, WithoutLineEnd(answer).c_str()));
    readBody(message);
    return true;
}

// The message ends at a line "." unless more than nine lines already wait
// behind it: then the server cannot have ended there. The transport doubling of
// a leading "." is undone so that the file holds the message text itself.
// Pipelined, the next replies may already wait behind the ".", so it ends
// the message as the standard says.
void Pop3Session::readBody(cMessage& message) {
    DownloadBody body(message);
    MessageContentScope content(socket_);
    for (;;) {
        std::string text = trace_.ContentFrom(socket_);
        if (body.Lines() == 0) socket_.SetTimeout(settings_.mailboxTimeout);
        if (body.AtLineStart()) {
            const bool endLine = text.starts_with(".\r\n") || text.starts_with(".\r\r\n");
            if (endLine && (pipelined_ || socket_.LineCount() <= kEndLineQueueLimit)) return;
            if (text.starts_with("..")) text.erase(0, 1);
        }
        body.Append(text);
    }
}

void Pop3Session::Delete(const cPOP_Message& entry) {
    limitStep(socket_, settings_.mailboxTimeout, 0);
    command(FormatText("DELE %d", entry.number), Text::DeleFailed);
}

void Pop3Session::DeleteAll(const std::vector<const cPOP_Message*>& entries) {
    if (!pipelined_) return DownloadSession::DeleteAll(entries);
    PipelineWindow window(kDeletesInFlight);
    size_t next = 0;
    while (next < entries.size() || !window.Empty()) {
        while (next < entries.size() && window.Fits(0)) {
            socket_.SendLine(FormatText("DELE %d\r\n", entries[next]->number));
            window.Push(next++, 0);
        }
        window.Pop();
        limitStep(socket_, settings_.mailboxTimeout, 0);
        const std::string answer = reply();
        if (!answer.starts_with("+OK")) throw ccException(CatalogueText(Text::DeleFailed, WithoutLineEnd(answer).c_str()));
    }
}

bool Pop3Session::Logout() {
    limitStep(socket_, settings_.mailboxTimeout, 0);
    socket_.DrainLines();
    socket_.SendLine("QUIT\r\n");
    socket_.SetTimeout(10);
    // The server applies the DELE commands only when it confirms QUIT.
    return reply().starts_with("+OK");
}

}  // namespace korvex
