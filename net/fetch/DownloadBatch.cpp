#include "net/fetch/DownloadBatch.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <set>
#include <sstream>

#include "log/Catalogue.h"
#include "log/LogWriter.h"
#include "base/ccException.h"
#include "base/DurableFile.h"
#include "base/UniqueDir.h"
#include "message/queue/MemoryFiles.h"
#include "message/cMessage.h"
#include "net/fetch/DownloadHandOver.h"

namespace korvex {
namespace {

bool endsWith(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool exists(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

// Journal fields are separated by tabs; a field may hold any byte, so tab,
// line ends and "%" travel as %XX.
std::string escaped(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
        if (c == '\t' || c == '\n' || c == '\r' || c == '%') {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string unescaped(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::vector<std::string> fieldsOf(const std::string& line) {
    std::vector<std::string> fields;
    std::string field;
    std::istringstream in(line);
    while (std::getline(in, field, '\t')) fields.push_back(unescaped(field));
    return fields;
}

struct JournalEntry {
    std::string fileName;  // "<name>.msg"
    std::string uid;
    POP3_IMAP_Properties account;
};

std::string journalLine(const std::string& fileName, const std::string& uid, const POP3_IMAP_Properties& a) {
    const std::vector<std::string> fields = {fileName, uid, std::to_string(a.Distribute), a.Forward_all_to,
                                             a.Reroute_unknown ? "1" : "0", a.Reroute_unknown_to,
                                             a.Displayname, a.Server, a.Username};
    std::string line;
    for (const auto& field : fields) line += (line.empty() ? "" : "\t") + escaped(field);
    return line + "\n";
}

std::vector<JournalEntry> readJournal(const std::string& path) {
    std::vector<JournalEntry> entries;
    std::string bytes;
    if (!ReadWholeFile(path, bytes)) return entries;
    std::istringstream in(bytes);
    for (std::string line; std::getline(in, line);) {
        const auto f = fieldsOf(line);
        if (f.size() != 9) continue;
        JournalEntry entry{f[0], f[1], {}};
        entry.account.Distribute = static_cast<uint32_t>(std::stoul(f[2].empty() ? "0" : f[2]));
        entry.account.Forward_all_to = f[3];
        entry.account.Reroute_unknown = f[4] == "1";
        entry.account.Reroute_unknown_to = f[5];
        entry.account.Displayname = f[6];
        entry.account.Server = f[7];
        entry.account.Username = f[8];
        entries.push_back(std::move(entry));
    }
    return entries;
}

void removeDurably(const std::string& folder, const std::string& path) {
    ::unlink(path.c_str());
    FsyncDirectory(folder);
}

// Makes a queue message of a complete file that the crash left out of the
// queue: the header fields are parsed again from the file.
std::unique_ptr<cMessage> readBack(const std::string& folder, const std::string& fileName,
                                   const MessageCreationSettings& settings, MessageFileNamer* namer) {
    auto message = std::make_unique<cMessage>(folder, namer);
    message->ApplyCreationSettings(settings);
    message->AdoptFileName(fileName);
    std::string bytes;
    if (!ReadWholeFile(message->FilePath(), bytes)) return nullptr;
    size_t start = 0;
    while (start < bytes.size()) {
        size_t end = bytes.find('\n', start);
        end = end == std::string::npos ? bytes.size() : end + 1;
        message->ParseLine(std::string_view(bytes).substr(start, end - start));
        start = end;
    }
    message->MakeDurable();
    return message;
}

}  // namespace

DownloadBatch::DownloadBatch(std::string folder, const POP3_IMAP_Properties& account, MessageFileNamer* namer)
    : folder_(std::move(folder)), account_(account), namer_(namer) {}

DownloadBatch::~DownloadBatch() {
    // Once the journal is written the UIDs may be saved: the files then belong
    // to RecoverDownloads.
    if (journalWritten_) return;
    for (auto& item : pending_) item.message->DeleteFile();
}

std::unique_ptr<cMessage> DownloadBatch::NewMessage(const MessageCreationSettings& settings) const {
    auto message = std::make_unique<cMessage>(folder_, namer_);
    message->ApplyCreationSettings(settings);
    LabelDownloadedMessage(*message, account_);
    message->AdoptFileName(message->fileName + kPartSuffix);
    return message;
}

std::string DownloadBatch::FinalName(const cMessage& message) {
    const std::string& name = message.fileName;
    return endsWith(name, kPartSuffix) ? name.substr(0, name.size() - std::string(kPartSuffix).size()) : name;
}

void DownloadBatch::Add(std::unique_ptr<cMessage> message, const std::string& uid) {
    if (!message->FlushPending()) {
        message->DeleteFile();
        throw ccException(CatalogueText(Text::MessageFileOpenFailed, message->fileName.c_str()));
    }
    // The disk starts on it now; the sync of the group finds it written.
    if (syncGroup_ > 1) StartWriteback(message->FilePath());
    pending_.push_back({std::move(message), uid});
    if (pending_.size() - synced_ >= syncGroup_) syncPending();
}

// A file's content is synced here; its name becomes durable with the
// journal's folder sync in Commit, before anything relies on it. A group goes
// with one sync of the file system: one disk flush instead of one per file.
void DownloadBatch::syncPending() {
    if (synced_ == pending_.size()) return;
    try {
        if (syncGroup_ > 1) {
            SyncFileSystemOf(folder_);
            for (; synced_ < pending_.size(); ++synced_) pending_[synced_].message->NoteDurable();
        }
        for (; synced_ < pending_.size(); ++synced_) pending_[synced_].message->MakeDurableExceptFolder();
    } catch (const ccException&) {
        for (size_t i = synced_; i < pending_.size(); ++i) pending_[i].message->DeleteFile();
        pending_.resize(synced_);
        throw;
    }
}

bool DownloadBatch::Commit(MessageQueue& queue, std::vector<cUID_Downloaded>& uids, std::time_t now) {
    if (pending_.empty()) return true;
    // Files first, then the journal that names them.
    try {
        syncPending();
    } catch (const ccException& error) {
        LogLine(error.Text());
        return false;
    }
    const std::string journal = folder_ + "/" + kDownloadJournalFile;
    // Entries a failed earlier commit left stay until recovery has seen them.
    std::string text;
    ReadWholeFile(journal, text);
    for (const auto& item : pending_) text += journalLine(FinalName(*item.message), item.uid, account_);
    try {
        WriteFileDurably(journal, text);
    } catch (const ccException& error) {
        LogLine(CatalogueText(Text::FileReadWriteFailed, kDownloadJournalFile) + " " + error.Text());
        return false;
    }
    journalWritten_ = true;
    for (const auto& item : pending_)
        if (!item.uid.empty()) uids.push_back({item.uid, now});
    // Once this save stands the messages count as downloaded; a failure may
    // have written one of the two files, so the journal stays for recovery.
    if (!SaveUids(uids, folder_)) return false;

    std::vector<std::pair<std::string, std::string>> renames;
    for (auto& item : pending_) {
        const std::string part = item.message->FilePath();
        const std::string finalName = FinalName(*item.message);
        // The rules read the file where it is now, under its ".part" name.
        cMessage* queued = HandOverDownloadedMessage(std::move(item.message), account_, queue, {rules_, namer_});
        if (queued == nullptr) continue;  // deleted by a rule, file and all
        // The record names the final file; a crash before the rename below
        // drops the record at load and recovery reads the file back.
        queued->fileName = finalName;
        renames.emplace_back(part, queued->FilePath());
    }
    pending_.clear();
    synced_ = 0;
    const bool queueSaved = SaveQueue(queue, folder_);
    bool renamed = true;
    for (const auto& [from, to] : renames)
        if (::rename(from.c_str(), to.c_str()) != 0) {
            LogLine(errnoText("rename", from));
            renamed = false;
        }
    try {
        FsyncDirectory(folder_);
        if (!renamed || !queueSaved) return false;
        removeDurably(folder_, journal);
    } catch (const ccException& error) {
        LogLine(error.Text());
        return false;
    }
    return true;
}

void RecoverDownloads(const std::string& folder, MessageQueue& queue, const std::vector<cUID_Downloaded>& uids,
                      const MessageCreationSettings& settings, MessageFileNamer* namer,
                      const std::vector<DisRule>* rules) {
    const std::string journal = folder + "/" + kDownloadJournalFile;
    std::set<std::string> saved;
    for (const auto& entry : uids) saved.insert(entry.uid);
    std::set<std::string> queued;
    for (const auto& message : queue) queued.insert(message->fileName);

    bool changed = false;
    bool unfinished = false;
    std::set<std::string> keep;  // ".part" files that must survive this pass
    for (const auto& entry : readJournal(journal)) {
        const std::string final = folder + "/" + entry.fileName;
        const std::string part = final + kPartSuffix;
        if (!entry.uid.empty() && saved.count(entry.uid) == 0) continue;  // never counted: fetched again
        if (exists(part) && ::rename(part.c_str(), final.c_str()) != 0) {
            LogLine(errnoText("rename", part));
            keep.insert(entry.fileName + kPartSuffix);
            unfinished = true;
            continue;
        }
        if (queued.count(entry.fileName) || !exists(final)) continue;
        try {
            auto message = readBack(folder, entry.fileName, settings, namer);
            if (!message) {
                unfinished = true;
                continue;
            }
            HandOverDownloadedMessage(std::move(message), entry.account, queue, {rules, namer});
            changed = true;
        } catch (const ccException& error) {
            LogLine(error.Text());
            unfinished = true;
        }
    }
    // Any other ".part" file was never committed; the server still has it.
    UniqueDir dir(folder);
    while (const dirent* item = dir.Next()) {
        const std::string name = item->d_name;
        if (endsWith(name, std::string(".msg") + kPartSuffix) && !keep.count(name))
            ::unlink((folder + "/" + name).c_str());
    }
    if (changed && !SaveQueue(queue, folder)) unfinished = true;
    if (unfinished || !exists(journal)) return;  // the journal stays for the next try
    try {
        removeDurably(folder, journal);
    } catch (const ccException& error) {
        LogLine(error.Text());
    }
}

}  // namespace korvex
