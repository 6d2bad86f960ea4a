// Rewrites of a message file: the file moves to ".old", is re-created empty and
// every line goes through AppendText again, so the parsed fields follow the
// new content. The ".old" copy goes only once the new file is on disk; any
// failure after the move puts the ".old" content back before it is reported.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "log/Catalogue.h"
#include "log/LogWriter.h"
#include "base/ccException.h"
#include "base/DurableFile.h"
#include "message/header/HeaderRewrite.h"
#include "message/header/HeaderText.h"
#include "message/cMessage.h"
#include "base/UniqueFd.h"

namespace korvex {
namespace {

// Reads path into bytes, first at once and then again after each wait in waitsMs. With {1, 1000}
// that is at most three reads, 1 ms and then 1 s apart. Returns true on the first read that
// succeeds.
bool readWithRetries(const std::string& path, std::string& bytes, std::initializer_list<int> waitsMs) {
    if (ReadWholeFile(path, bytes)) return true;
    for (int wait : waitsMs) {
        std::this_thread::sleep_for(std::chrono::milliseconds(wait));
        if (ReadWholeFile(path, bytes)) return true;
    }
    return false;
}

}  // namespace

void cMessage::moveToOld(bool checkExisting) {
    // Pending lines must reach the file before it moves, or the rewrite would lose them. A failed
    // flush throws before anything on disk has changed.
    if (!FlushPending()) throw ccException(CatalogueText(Text::MessageFileOpenFailed, fileName.c_str()));
    const std::string path = FilePath();
    const std::string old = path + ".old";
    // With checkExisting, a leftover ".old" is removed first, and failing to remove it throws
    // while the message file is still untouched.
    if (checkExisting && ::access(old.c_str(), F_OK) == 0 && ::unlink(old.c_str()) != 0)
        throw ccException("ERROR - failed deleting " + fileName + ".old !");
    if (::rename(path.c_str(), old.c_str()) != 0)
        throw ccException("ERROR renaming " + fileName + " to " + fileName + ".old");
}

void cMessage::restoreFromOld() {
    const std::string path = FilePath();
    const std::string old = path + ".old";
    // Lines pending now belong to the half-built new content, so they are dropped before the
    // rename puts ".old" back under the message file's name.
    pending_.clear();
    if (::rename(old.c_str(), path.c_str()) != 0) return;  // nothing to restore
    try {
        // A failed folder sync is ignored, so the caller's original exception is the one that
        // reaches the caller.
        FsyncDirectory(folder_);
    } catch (const ccException&) {
    }
    // The fields follow the restored content again.
    std::string bytes;
    if (!ReadWholeFile(path, bytes)) return;
    resetParsedFields();
    // Only ParseLine runs, not AppendText, so nothing is written back. Each line gets back the CR
    // LF that AppendText would have given it.
    for (const std::string& line : SplitLines(bytes)) ParseLine(line + "\r\n");
    // Clears the flags of the last re-parsed line so they cannot act on a later append.
    lineFlags = LineFlags{};
}

template <class LineFn>
void cMessage::rewriteLines(bool checkExisting, int openAttempts, LineFn&& transform) {
    // Held across the move, re-creation and refill so no other thread appends in between. The lock
    // is recursive because ResetContent, AppendText and MakeDurable take it again.
    std::lock_guard lock(MessageAppendLock());
    moveToOld(checkExisting);
    const std::string old = FilePath() + ".old";
    // Saved before ResetContent, so a failed rewrite can restore the flags that described the old
    // content.
    const StateFlags flags = stateFlags();
    try {
        ResetContent();
        std::string bytes;
        // openAttempts above 1 allows three reads (at once, after 1 ms, after 1 s); any other
        // value allows a single read.
        const bool opened = openAttempts > 1 ? readWithRetries(old, bytes, {1, 1000})
                                             : ReadWholeFile(old, bytes);
        if (!opened) throw ccException("ERROR opening " + fileName + ".old for reading");
        // AppendText turns the "\n" into CR LF and re-parses the line, so the fields follow the
        // transformed content.
        for (const std::string& line : transform(SplitLines(bytes))) AppendText(line + "\n");
        // The ".old" copy is removed only after the new file has been flushed and synced.
        MakeDurable();
        ::unlink(old.c_str());
    } catch (...) {
        restoreFromOld();
        setStateFlags(flags);  // the old content was archived or scanned as it was
        throw;
    }
    // Cleared only on success: the rewritten content has not been archived yet.
    archived = false;
}

void cMessage::SetHeader(const std::string& name, const std::string& value) {
    rewriteLines(true, 3, [&](const Lines& lines) { return ReplaceHeader(lines, name, value); });
}

void cMessage::SetOrAddHeader(const std::string& name, const std::string& value) {
    rewriteLines(true, 3, [&](const Lines& lines) { return ReplaceOrAddHeader(lines, name, value); });
}

void cMessage::SetSubject(const std::string& text) {
    rewriteLines(false, 1, [&](const Lines& lines) {
        return ReplaceHeaderLinesStartingWith(lines, "SUBJECT:", "Subject: " + text);
    });
}

void cMessage::TagSubject(const std::string& tag) {
    // A kept message meets the tag again in the next cycle: tag once.
    if (!tag.empty() && subject.find(tag) != std::string::npos) return;
    SetSubject(TaggedSubject(subject, tag));
}

void cMessage::InsertMessageId() {
    // The parser sets the identity again from the new header line.
    messageIdentity.clear();
    // The bare file name, such as "2016030300000005.msg", becomes the Message-ID value.
    const std::string line = "Message-ID: " + fileName;
    rewriteLines(false, 1, [&](const Lines& lines) {
        return ReplaceHeaderLinesStartingWith(lines, "MESSAGE-ID:", line);
    });
}

void cMessage::StripClosingParenthesis() {
    rewriteLines(false, 1, [](const Lines& lines) { return StripLastClosingParenthesis(lines); });
}

void cMessage::RepairSenderDomain(const std::string& domain) {
    if (domain.empty() || LowerCase(senderAddress).find(LowerCase(domain)) == std::string::npos) return;
    rewriteLines(true, 3, [](const Lines& lines) { return RemoveEmptyLinesInThreadHeaders(lines); });
}

void cMessage::RepairSenderDomainQuietly() noexcept {
    try {
        // A std::exception from the rewrite is logged and goes no further.
        RepairSenderDomain(repairSenderDomain);
    } catch (const std::exception& error) {
        LogLine(error.what());
    }
}

void cMessage::PrependText(std::string_view text) {
    std::lock_guard lock(MessageAppendLock());
    moveToOld(true);
    const std::string path = FilePath();
    const std::string old = path + ".old";
    const StateFlags flags = stateFlags();
    try {
        std::string bytes;
        if (!ReadWholeFile(old, bytes)) throw ccException("ERROR opening " + fileName + ".old for reading");
        // The text is written raw ahead of the old bytes, not through AppendText, so the parsed
        // fields do not see it.
        UniqueFd fd{::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)};
        if (!fd) throw ccException(errnoText("open", path));
        if (!WriteAll(fd.get(), text) || !WriteAll(fd.get(), bytes) || ::fsync(fd.get()) != 0 ||
            !CloseChecked(fd))
            throw ccException(errnoText("write", path));
        FsyncDirectory(folder_);
        ::unlink(old.c_str());
    } catch (...) {
        restoreFromOld();
        setStateFlags(flags);
        throw;
    }
    archived = false;
}

std::string cMessage::GetHeaderValue(const std::string& name) const {
    std::string bytes;
    if (!ReadWholeFile(FilePath(), bytes)) return {};
    const std::string prefix = LowerCase(name) + ":";
    std::string result;
    for (const std::string& line : SplitLines(bytes)) {
        // Only the message header is searched, up to its first empty line. The last matching line
        // wins, continuation lines are not joined, and the value keeps its leading blanks.
        if (line.empty()) break;
        if (LowerCase(line).rfind(prefix, 0) == 0) result = line.substr(line.find(':') + 1);
    }
    return result;
}

bool cMessage::IsFileLocked() const {
    for (int attempt = 0; attempt < 4; ++attempt) {
        // Any successful open returns false at once; four failed opens take about three seconds.
        if (attempt > 0) std::this_thread::sleep_for(std::chrono::seconds(1));
        UniqueFd fd{::open(FilePath().c_str(), O_RDONLY | O_CLOEXEC)};
        if (fd) return false;
    }
    return true;
}

}  // namespace korvex
