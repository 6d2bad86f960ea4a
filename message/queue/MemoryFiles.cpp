#include "message/queue/MemoryFiles.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "log/Catalogue.h"
#include "log/LogWriter.h"
#include "base/ccException.h"
#include "message/queue/QueueFileCodec.h"
#include "base/DurableFile.h"

namespace korvex {
namespace {

constexpr int32_t kMessageIdsVersion = 2;
constexpr int32_t kUidsVersion = 1;

bool writeOrLog(const std::string& folder, const char* name, const std::string& bytes) {
    try {
        WriteFileDurably(folder + "/" + name, bytes);
        return true;
    } catch (const ccException& error) {
        LogLine(CatalogueText(Text::FileReadWriteFailed, name) + " " + error.Text());
        return false;
    }
}

std::string encodeUids(const std::vector<cUID_Downloaded>& uids) {
    QueueFileWriter out;
    out.Int32(kUidsVersion);
    out.Int32(static_cast<int32_t>(uids.size()));
    for (const auto& entry : uids) {
        out.String(entry.uid);
        out.Time(entry.stored);
    }
    return out.Bytes();
}

// False when the file cannot be opened; throws ccException when it is damaged
// (uids then holds the entries before the damage).
bool readUids(const std::string& path, std::vector<cUID_Downloaded>& uids) {
    std::string bytes;
    if (!ReadWholeFile(path, bytes)) return false;
    QueueFileReader in(bytes);
    in.Int32();  // version 1 is the only one there is
    const int32_t count = in.Int32();
    for (int32_t i = 0; i < count; ++i) {
        cUID_Downloaded entry;
        entry.uid = in.String();
        entry.stored = in.Time();
        uids.push_back(std::move(entry));
    }
    return true;
}

// One entry as EncodeSentEntry wrote it; version 1 lists have no subjects.
cMessage_Sent decodeSentEntry(QueueFileReader& in, bool withSubject) {
    cMessage_Sent entry;
    entry.messageIdentity = in.String();
    entry.stored = in.Time();
    entry.recipient = in.String();
    if (withSubject) entry.subject = in.String();
    return entry;
}

// The entries of msgids.tmp; a missing file adds none, a damaged one those
// before the damage (logged).
void readMessageIdList(const std::string& path, std::vector<cMessage_Sent>& sent) {
    std::string bytes;
    if (!ReadWholeFile(path, bytes)) return;
    try {
        QueueFileReader in(bytes);
        const int32_t version = in.Int32();
        const int32_t count = in.Int32();
        for (int32_t i = 0; i < count; ++i) sent.push_back(decodeSentEntry(in, version >= 2));
    } catch (const ccException&) {
        LogLine(CatalogueText(Text::FileReadWriteFailed, kMessageIdsFile));
    }
}

// Adds the whole entries of the journal; a crash may have cut the last one short.
void readJournal(const std::string& path, std::vector<cMessage_Sent>& sent) {
    std::string bytes;
    if (!ReadWholeFile(path, bytes)) return;
    QueueFileReader in(bytes);
    try {
        while (!in.AtEnd()) sent.push_back(decodeSentEntry(in, true));
    } catch (const ccException&) {
    }
}

}  // namespace

void EncodeSentEntry(QueueFileWriter& out, const cMessage_Sent& entry) {
    out.String(entry.messageIdentity);
    out.Time(entry.stored);
    out.String(entry.recipient);
    out.String(entry.subject);
}

bool SaveMessageIds(std::vector<cMessage_Sent>& sent, const std::string& folder, std::time_t now) {
    std::erase_if(sent, [now](const cMessage_Sent& entry) { return (now - entry.stored) / 60 >= 60; });
    QueueFileWriter out;
    out.Int32(kMessageIdsVersion);
    out.Int32(static_cast<int32_t>(sent.size()));
    for (const auto& entry : sent) EncodeSentEntry(out, entry);
    if (!writeOrLog(folder, kMessageIdsFile, out.Bytes())) return false;
    // A journal left behind by a crash here is read once more: a second entry
    // for the same delivery, which changes nothing.
    ::unlink((folder + "/" + kMessageIdsJournalFile).c_str());
    return true;
}

void LoadMessageIds(std::vector<cMessage_Sent>& sent, const std::string& folder) {
    sent.clear();
    readMessageIdList(folder + "/" + kMessageIdsFile, sent);
    readJournal(folder + "/" + kMessageIdsJournalFile, sent);
}

bool SaveUids(const std::vector<cUID_Downloaded>& uids, const std::string& folder) {
    const std::string bytes = encodeUids(uids);
    const bool first = writeOrLog(folder, kUidsFile, bytes);
    const bool second = writeOrLog(folder, kUidsBackupFile, bytes);
    return first && second;
}

void LoadUids(std::vector<cUID_Downloaded>& uids, const std::string& folder) {
    uids.clear();
    try {
        if (readUids(folder + "/" + kUidsFile, uids)) return;
    } catch (const ccException&) {
        uids.clear();  // damaged: the copy is whole or older, never torn
    }
    // A first start has neither file: nothing to warn about.
    std::error_code ignored;
    const bool anyFile = std::filesystem::exists(folder + "/" + kUidsFile, ignored) ||
                         std::filesystem::exists(folder + "/" + kUidsBackupFile, ignored);
    if (!anyFile) return;
    LogLine(CatalogueText(Text::FileReadWriteFailed, kUidsFile));
    try {
        readUids(folder + "/" + kUidsBackupFile, uids);
    } catch (const ccException&) {
        LogLine(CatalogueText(Text::FileReadWriteFailed, kUidsBackupFile));
    }
}

}  // namespace korvex
