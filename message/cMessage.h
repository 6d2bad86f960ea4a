#pragma once
// One mail: its fields in memory and its file on disk. Lines enter the file only
// through AppendText, which runs every line through the header parser, keeps
// up to 1,000,000 bytes pending and appends them to the file in one write.
// The file holds the message text itself with CR LF line ends.
#include <array>
#include <ctime>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "message/MessageCreationSettings.h"
#include "message/header/HeaderTables.h"
#include "message/header/HeaderText.h"

namespace korvex {

class MessageFileNamer;

// Where the header parser stands; persists across AppendText calls.
struct HeaderParseState {
    bool inHeader = true;
    bool inPartHeader = true;
    bool multipart = false;
    bool inPreamble = false;
    bool sawBlankLine = false;
    // Part boundaries seen in Content-Type headers: at most kMaxBoundaries,
    // each of 4 to kMaxBoundaryLength characters, so a line is checked in
    // constant time whatever the message holds.
    static constexpr size_t kMaxBoundaries = 64;
    static constexpr size_t kMaxBoundaryLength = 70;  // RFC 2046
    std::unordered_set<std::string> boundaries;
    bool inReceived = false;         // the current header is a Received header
    HeaderTraits currentTraits;      // what the parser reads from the current header
    // The current MIME part header, as far as the parser reads it: only these
    // two may name an attachment.
    enum class PartHeader { Other, ContentType, ContentDisposition };
    PartHeader currentPartHeader = PartHeader::Other;
    std::string currentPartValue;    // accumulated value of a ContentType or ContentDisposition header
};

// Set by the parser for the one line it has just seen.
struct LineFlags {
    bool readReceipt = false;    // a read-receipt request header line
    bool sensitivity = false;    // a Sensitivity header line
    bool stripQuotes = false;    // remove "<>" and pairs of double quotes (From)
    bool extraReferences = false;  // a continuation line of References
    bool voicemail = false;      // rename voicemail attachments in this line
};

class cMessage {
public:
    static constexpr size_t kMaxPendingBytes = 1000000;
    static constexpr size_t kHeaderSwitchSlots = kHeaderSwitchCount + 2;

    // Names and creates the message file in folder (the program folder) with
    // the next counter number. namer nullptr: the process-wide namer. Throws
    // ccException when no file can be created.
    explicit cMessage(std::string folder = ".", MessageFileNamer* namer = nullptr);
    cMessage(const cMessage&) = delete;
    cMessage& operator=(const cMessage&) = delete;
    // Does not touch the file: pending lines not yet flushed are lost.
    ~cMessage() = default;

    // Takes over an existing message file (a queue record's): the empty file
    // made by the constructor is removed. Lines pending are kept.
    void AdoptFileName(const std::string& name);

    // Copies the settings a downloaded message takes from the configuration.
    void ApplyCreationSettings(const MessageCreationSettings& settings);

    // Appends one chunk of received text (one or more lines; a chunk without LF
    // is one line). Each line ends in CR LF, passes ParseLine and may be
    // changed or dropped by the line flags. Takes the process-wide append lock.
    // Writes to the file only when the pending lines would exceed 1,000,000 bytes.
    void AppendText(std::string_view text);
    // AppendText for text from strangers (a download, a picked-up file): in
    // the message header, every header the service writes for itself and
    // reads back (X-KORVEX-*, X-IC-*) is renamed "<name>-UNTRUSTED", so that no
    // sender can choose the recipients or the verdicts of its own mail. Only
    // files the service wrote itself may carry them.
    void AppendForeignText(std::string_view text);

    // Appends the pending lines to the file (created if absent, never
    // truncated). Tries four times (waits 1, 100, 500 ms); after that the lines
    // stay pending and false is returned. True when nothing is left pending.
    bool FlushPending();

    // Flushes and fsyncs the file and its folder when anything was written
    // since the last call. Throws ccException when the lines cannot be written
    // or synced: the file cannot then be relied on.
    void MakeDurable();
    // The same without the folder sync, for a caller that syncs the folder
    // itself before anything relies on the file's name (one sync per batch).
    void MakeDurableExceptFolder();
    // For a caller that flushed the file and then synced its whole file
    // system (SyncFileSystemOf): MakeDurable has nothing left to do. Without
    // effect while lines are pending.
    void NoteDurable() {
        if (pending_.empty()) unsynced_ = false;
    }

    // The file's length in bytes (pending lines not counted). Throws
    // ccException with text 207 when the file cannot be opened.
    long long GetFileSize() const;

    // Drops the pending lines and deletes the file; a failure is ignored.
    void DeleteFile();

    // Flushes, re-creates the file empty and returns the parsed fields and the
    // parser to their start (target address, identity, use headers and the
    // delete flag are kept). Used before a rewrite.
    void ResetContent();

    // Copies the (flushed) file to folder/<file name>, with ".msg" replaced by
    // "." + extension when extension is not empty. An existing target is never
    // overwritten: false then, and false when the copy fails.
    bool CopyToFolder(const std::string& folder, const std::string& extension);

    // Parses one line (with its CR LF) and sets lineFlags for it. Called by AppendText.
    void ParseLine(std::string_view line);

    // The full path of the message file.
    std::string FilePath() const { return folder_ + "/" + fileName; }
    const std::string& Folder() const { return folder_; }
    size_t PendingBytes() const { return pending_.size(); }

    // Header rewrites. Each flushes, holds the append lock, rewrites the file
    // through file name + ".old" and clears the archived flag. Throws
    // ccException with the operation's text; the message file then still holds
    // the whole message.
    void SetHeader(const std::string& name, const std::string& value);
    void SetOrAddHeader(const std::string& name, const std::string& value);
    void SetSubject(const std::string& text);
    void TagSubject(const std::string& tag);
    void InsertMessageId();
    void StripClosingParenthesis();
    void PrependText(std::string_view text);
    // Removes the empty lines that one sender's mail system puts among the
    // "MIME-Version:", "Thread-Topic:" and "Thread-Index:" header lines, when
    // the sender address contains domain (empty: never).
    void RepairSenderDomain(const std::string& domain);
    // RepairSenderDomain with the domain of the creation settings; a failed
    // rewrite leaves the message as it was (logged) and does not throw.
    void RepairSenderDomainQuietly() noexcept;

    // The text after ":" of the last top-level header line named name, read from
    // the file (pending lines are not seen); "" when absent or unreadable.
    std::string GetHeaderValue(const std::string& name) const;
    // True when the file cannot be opened for reading in four attempts 1 s apart.
    bool IsFileLocked() const;

    // ---- the record (stored in "Messages.tmp" unless noted) ----
    std::string accountLabel;
    int32_t state = 0;               // 0 inbound, 1 outgoing
    bool useHeaders = true;
    std::string targetAddress;
    std::string messageIdentity;
    std::string mailer;              // not stored
    std::string envelopeCandidates;
    std::string senderAddress;
    std::string fromText;
    std::string subject;
    std::string attachmentNames;
    std::vector<std::string> recipients;
    std::string queueText;
    std::string toText;              // not stored
    bool rerouteUnknown = false;
    std::string rerouteUnknownTo;
    bool deleteFlag = false;
    std::array<bool, kHeaderSwitchSlots> headerSwitches{};
    std::string thirdText;
    int32_t thirdNumber = 0;
    std::string virusName;           // not stored
    std::vector<std::string> ipList; // not stored
    bool spamFlag = false;           // not stored
    bool filterStartOn = false;
    std::string filterStart;
    bool filterEndOn = false;
    std::string filterEnd;
    bool removeReadReceipts = false;
    bool removeSensitivity = false;
    bool infected = false;           // not stored
    bool archived = false;           // state flag 1
    bool replaceInvalidChars = false;
    std::string repairSenderDomain;  // from the creation settings, not stored
    bool spamChecked = false;        // state flag 2
    bool virusScanned = false;       // state flag 3
    bool cycleFlag = false;          // state flag 4
    std::array<std::string, 3> sourceMailbox;
    // Delivery bookkeeping (record version 8).
    bool composedHere = false;       // a warning mail of this service: never warned about
    int32_t oddRefusals = 0;         // final or DATA replies that matched no rule
    std::time_t queuedSince = 0;     // first offered to the local server; 0: not yet
    std::vector<std::string> pendingRecipients;  // only these are still owed the message ("" list: all)
    std::string fileName;            // bare name in the folder, "2016030300000005.msg"
    HeaderParseState parse;
    LineFlags lineFlags;
    std::string receivedText;

private:
    void appendChunk(std::string_view text, bool foreign);
    void appendLine(std::string line, bool foreign);
    void resetParsedFields();
    void parseHeaderLine(std::string_view bare, const HeaderStart& start);
    // What the header kinds that look at the whole line take from it.
    void readBareLine(HeaderKind kind, std::string_view bare);
    void parsePartHeaderLine(std::string_view bare, const HeaderStart& start);
    void collectEnvelope(std::string value, bool keepBackslashes);
    void finishPartHeader();
    // Rewrite frames.
    void moveToOld(bool checkExisting);
    void restoreFromOld();
    template <class LineFn> void rewriteLines(bool checkExisting, int openAttempts, LineFn&& fn);
    struct StateFlags {
        bool archived, spamChecked, virusScanned, cycleFlag;
    };
    StateFlags stateFlags() const { return {archived, spamChecked, virusScanned, cycleFlag}; }
    void setStateFlags(const StateFlags& f) {
        archived = f.archived;
        spamChecked = f.spamChecked;
        virusScanned = f.virusScanned;
        cycleFlag = f.cycleFlag;
    }

    std::string folder_;
    std::string pending_;  // lines not yet written, one block for one write(2)
    bool unsynced_ = true;  // written since the last MakeDurable (the new file itself too)
};

// The "Date: " line of mails the service composes, English names whatever the
// locale, local time, no zone, ending in CR LF.
std::string DateLine(std::time_t now = std::time(nullptr));

// The process-wide lock that serialises appending to and rewriting of message
// files (the relay thread and the cycle fill messages at the same time).
std::recursive_mutex& MessageAppendLock();

}  // namespace korvex
