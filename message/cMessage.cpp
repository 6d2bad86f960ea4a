/*
 * Builds a message file line by line. Each cMessage gets a new, exclusively created file name from
 * MessageFileNamer. AppendText and AppendForeignText split chunks into CRLF lines that pass
 * through ParseLine and the per-line rewrites, and kept lines collect in pending_ until
 * FlushPending appends them to the file. unsynced_ records whether the file or its name changed
 * since the last fsync, and MakeDurable clears it. ResetContent empties the file and the parsed
 * fields so the content can be written again, and CopyToFolder writes a synced copy that never
 * replaces an existing file.
 */
#include "message/cMessage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>

#include "log/Catalogue.h"
#include "message/header/HeaderText.h"
#include "base/ccException.h"
#include "base/DurableFile.h"
#include "message/header/HeaderText.h"
#include "message/MessageFileNamer.h"
#include "base/UniqueFd.h"

namespace korvex {
namespace {

// Guards the re-creation of a message file in ResetContent.
std::mutex& rewriteLock() {
    static std::mutex lock;
    return lock;
}

// Control characters a mail body may legitimately carry.
bool keptControl(unsigned char c) {
    // Kept are CR, LF and bytes 7, 8, 9, 11 and 12; other bytes below 0x20 become "?" while
    // invalid characters are replaced.
    return c == '\r' || c == '\n' || c == 7 || c == 8 || c == 9 || c == 11 || c == 12;
}

// Local time of the call as yyyymmddhhmmss, so attachments renamed in the same second get the same
// token.
std::string voicemailToken() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char token[32];
    std::snprintf(token, sizeof token, "%04d%02d%02d%02d%02d%02d", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    return token;
}

}  // namespace

std::recursive_mutex& MessageAppendLock() {
    // Process-wide and recursive, so a thread already holding it while appending can append again
    // without deadlocking.
    static std::recursive_mutex lock;
    return lock;
}

cMessage::cMessage(std::string folder, MessageFileNamer* namer) : folder_(std::move(folder)) {
    const auto defaults = DefaultHeaderSwitches();
    std::copy(defaults.begin(), defaults.end(), headerSwitches.begin());
    // The namer has already created the file empty, so a new message owns a file on disk from the
    // start.
    fileName = (namer ? *namer : MessageFileNamer::Default()).NextFileName(folder_);
}

void cMessage::AdoptFileName(const std::string& name) {
    if (name == fileName) return;
    struct stat info {};
    // Only an empty file, such as the one the namer created, is removed; a file with content under
    // the old name stays.
    if (::stat(FilePath().c_str(), &info) == 0 && info.st_size == 0) ::unlink(FilePath().c_str());
    fileName = name;
    unsynced_ = true;
}

void cMessage::ApplyCreationSettings(const MessageCreationSettings& settings) {
    std::copy(settings.headerSwitches.begin(), settings.headerSwitches.end(), headerSwitches.begin());
    headerSwitches[kHeaderSwitchCount] = headerSwitches[kHeaderSwitchCount + 1] = false;
    filterStartOn = settings.filterStartOn;
    filterStart = settings.filterStart;
    filterEndOn = settings.filterEndOn;
    filterEnd = settings.filterEnd;
    removeReadReceipts = settings.removeReadReceipts;
    removeSensitivity = settings.removeSensitivity;
    replaceInvalidChars = settings.replaceInvalidChars;
    repairSenderDomain = settings.repairSenderDomain;
}

void cMessage::AppendText(std::string_view text) { appendChunk(text, false); }

void cMessage::AppendForeignText(std::string_view text) { appendChunk(text, true); }

void cMessage::appendChunk(std::string_view text, bool foreign) {
    std::lock_guard lock(MessageAppendLock());
    // An EOF character (Ctrl-Z) becomes a blank; the copy is made only when
    // the chunk holds one, which ordinary mail never does.
    std::string replaced;
    if (text.find('\x1a') != std::string_view::npos) {
        replaced = text;
        std::replace(replaced.begin(), replaced.end(), '\x1a', ' ');
        text = replaced;
    }
    // An empty chunk is one empty line.
    if (text.empty()) text = "\n";
    while (!text.empty()) {
        // A trailing piece without LF is a line of its own, not something to lose.
        const size_t lf = text.find('\n');
        std::string_view piece = text.substr(0, lf);
        // LF-only and CRLF endings both become CRLF: "a\r\nb" gives the pieces "a" and "b",
        // written as "a\r\n" and "b\r\n".
        text.remove_prefix(lf == std::string_view::npos ? text.size() : lf + 1);
        if (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
        std::string line;
        line.reserve(piece.size() + 2);
        line.append(piece).append("\r\n");
        appendLine(std::move(line), foreign);
    }
}

void cMessage::appendLine(std::string line, bool foreign) {
    // Service headers in foreign text are renamed before ParseLine sees the line.
    if (foreign && parse.inHeader) RenameServiceHeader(line);
    ParseLine(line);
    if (replaceInvalidChars && parse.inPreamble) {
        for (char& c : line)
            if (static_cast<unsigned char>(c) < 0x20 && !keptControl(static_cast<unsigned char>(c)))
                c = '?';
    }
    // lineFlags were set by ParseLine for this very line.
    if (lineFlags.voicemail) {
        const std::string token = voicemailToken();
        ReplaceAll(line, "voicemail.wav", "voicemail" + token + ".wav");
        ReplaceAll(line, "voice.wav", "voice" + token + ".wav");
    }
    // Lines dropped here never reach pending_ or the file.
    if ((lineFlags.readReceipt && removeReadReceipts) || (lineFlags.sensitivity && removeSensitivity) ||
        lineFlags.extraReferences)
        return;
    // The flush comes before the append, and its result is ignored: on failure the lines stay
    // pending. A single line longer than the limit still goes in whole.
    if (pending_.size() + line.size() > kMaxPendingBytes) FlushPending();
    if (lineFlags.stripQuotes) {
        ReplaceAll(line, "<>", "");
        ReplaceAll(line, "\"\"", "");
    }
    pending_ += line;
}

bool cMessage::FlushPending() {
    if (pending_.empty()) return true;
    const std::string path = FilePath();
    // Up to four opens, with waits of 1, 100 and 500 ms between them; a fourth failure returns
    // false.
    static constexpr int kWaitsMs[] = {1, 100, 500};
    UniqueFd fd;
    for (int attempt = 0;; ++attempt) {
        fd = UniqueFd{::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600)};
        if (fd) break;
        if (attempt == 3) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(kWaitsMs[attempt]));
    }
    struct stat before {};
    // The size before the write is what a failed write is truncated back to.
    const bool sized = ::fstat(fd.get(), &before) == 0;
    if (!WriteAll(fd.get(), pending_) || !CloseChecked(fd)) {
        // Keep the lines pending, and take back what reached the file so that a
        // later flush does not write them twice.
        if (sized) ::truncate(path.c_str(), before.st_size);
        return false;
    }
    pending_.clear();
    unsynced_ = true;
    return true;
}

void cMessage::MakeDurable() {
    // Captured before MakeDurableExceptFolder clears it, so the folder is synced only when a file
    // was created, renamed or written.
    const bool wasUnsynced = unsynced_;
    MakeDurableExceptFolder();
    if (wasUnsynced) FsyncDirectory(folder_);
}

void cMessage::MakeDurableExceptFolder() {
    // A flush that fails throws, so lines that never reached the file are not reported as durable.
    if (!FlushPending()) throw ccException(CatalogueText(Text::MessageFileOpenFailed, fileName.c_str()));
    if (!unsynced_) return;
    FsyncFile(FilePath());
    unsynced_ = false;
}

long long cMessage::GetFileSize() const {
    UniqueFd fd{::open(FilePath().c_str(), O_RDONLY | O_CLOEXEC)};
    struct stat info {};
    if (!fd || ::fstat(fd.get(), &info) != 0) throw ccException(CatalogueText(Text::MessageFileOpenFailed, fileName.c_str()));
    return static_cast<long long>(info.st_size);
}

// Clearing pending_ keeps a later flush from re-creating the file through O_CREAT.
void cMessage::DeleteFile() {
    pending_.clear();
    ::unlink(FilePath().c_str());
}

void cMessage::resetParsedFields() {
    envelopeCandidates.clear();
    senderAddress.clear();
    fromText.clear();
    subject.clear();
    attachmentNames.clear();
    // Found again while the file is re-read; kept they would come twice.
    mailer.clear();
    toText.clear();
    ipList.clear();
    receivedText.clear();
    // Found again in the rewritten header; kept, every rewrite would repeat it
    // and the duplicate check's key would depend on how often a copy was rewritten.
    messageIdentity.clear();
    archived = spamChecked = virusScanned = cycleFlag = false;
    parse = HeaderParseState{};
    lineFlags = LineFlags{};
}

void cMessage::ResetContent() {
    // Flushing before O_TRUNC lets the truncation also remove the lines that were still pending.
    FlushPending();
    {
        std::lock_guard lock(rewriteLock());
        const std::string path = FilePath();
        UniqueFd fd{::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)};
        if (!fd) throw ccException(errnoText("open", path));
        unsynced_ = true;
    }
    // The fields are cleared after the truncation, because re-reading the rewritten file fills
    // them again.
    resetParsedFields();
}

bool cMessage::CopyToFolder(const std::string& folder, const std::string& extension) {
    if (!FlushPending()) return false;
    std::string target = fileName;
    // "x.msg" with extension "eml" becomes "x.eml"; any other name, or an empty extension, keeps
    // the name as it is.
    if (!extension.empty() && target.size() >= 4 && target.compare(target.size() - 4, 4, ".msg") == 0)
        target = target.substr(0, target.size() - 4) + "." + extension;
    target = folder + "/" + target;
    UniqueFd in{::open(FilePath().c_str(), O_RDONLY | O_CLOEXEC)};
    if (!in) return false;
    const std::string tmp = target + ".tmp";
    ::unlink(tmp.c_str());  // a copy cut short by a crash
    // O_EXCL with O_NOFOLLOW will not open an existing file or symbolic link at the temporary
    // name.
    UniqueFd out{::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
    if (!out) return false;
    bool ok = CopyFileContent(in.get(), out.get()) && ::fsync(out.get()) == 0 && CloseChecked(out);
    // The rename refuses an existing target, so the copy never overwrites one
    // and never shows up half-written.
    ok = ok && RenameNoReplace(tmp, target);
    // errno from the failed step is saved before unlink can change it, so a caller such as
    // ArchiveQueue can still see EEXIST.
    const int why = errno;
    if (!ok) ::unlink(tmp.c_str());
    if (ok) {
        try {
            FsyncDirectory(folder);
        } catch (const ccException&) {
            // A failed directory sync reports false even though the copy is already in place.
            return false;
        }
    }
    errno = why;
    return ok;
}

std::string DateLine(std::time_t now) {
    // Day and month names are fixed English and so do not follow the locale; the line is "Date:
    // Www, dd Mmm yyyy hh:mm:ss" in local time, with no zone, followed by CRLF.
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm local{};
    localtime_r(&now, &local);
    char line[64];
    std::snprintf(line, sizeof line, "Date: %s, %02d %s %04d %02d:%02d:%02d\r\n", kDays[local.tm_wday],
                  local.tm_mday, kMonths[local.tm_mon], local.tm_year + 1900, local.tm_hour,
                  local.tm_min, local.tm_sec);
    return line;
}

}  // namespace korvex
