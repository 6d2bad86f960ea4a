#include "net/forward/OutgoingQueue.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <set>

#include "base/DurableFile.h"
#include "base/ccException.h"
#include "log/Catalogue.h"
#include "log/LogWriter.h"
#include "message/cMessage.h"
#include "message/queue/MessageRecord.h"
#include "message/queue/QueueFileCodec.h"
#include "net/fetch/DownloadHandOver.h"

namespace korvex {
namespace fs = std::filesystem;

OutgoingQueue::OutgoingQueue(std::string programFolder, MessageFileNamer* namer)
    : programFolder_(std::move(programFolder)), folder_(programFolder_ + "/" + kOutgoingFolderName), namer_(namer) {}

void OutgoingQueue::Load() {
    ::mkdir(folder_.c_str(), 0700);
    messages_.clear();
    LoadQueueRecords(messages_, QueueLoadSettings{folder_, namer_, false});
    std::set<std::string> known;
    for (const auto& message : messages_) known.insert(message->fileName);
    std::error_code error;
    bool removed = false;
    for (const auto& entry : fs::directory_iterator(folder_, error)) {
        const std::string name = entry.path().filename().string();
        if (!name.ends_with(".msg") || known.contains(name)) continue;
        LogLine(FormatText("SMTP relay: %s was never acknowledged to its sender and is removed", name));
        ::unlink(entry.path().c_str());
        removed = true;
    }
    if (removed) FsyncDirectory(folder_);
}

bool OutgoingQueue::Accept(std::unique_ptr<cMessage> message, const std::vector<DisRule>& rules) {
    std::vector<std::unique_ptr<cMessage>> one;
    one.push_back(std::move(message));
    return AcceptAll(std::move(one), rules);
}

bool OutgoingQueue::AcceptAll(std::vector<std::unique_ptr<cMessage>> messages, const std::vector<DisRule>& rules) {
    const size_t before = messages_.size();
    // Not durable: nothing of them may stay, the clients will send them again.
    const auto undo = [&] {
        for (auto& message : messages)
            if (message) message->DeleteFile();
        for (size_t i = before; i < messages_.size(); ++i) messages_[i]->DeleteFile();
        messages_.resize(before);
    };
    try {
        // The queue file is renamed into the same folder and that folder
        // synced: the files' own folder entries need no sync of their own.
        for (auto& message : messages) message->MakeDurableExceptFolder();
    } catch (const ccException& error) {
        LogLine(error.Text());
        undo();
        return false;
    }
    for (auto& message : messages) {
        cMessage* accepted = message.get();
        messages_.push_back(std::move(message));
        // Rules run once, here: a message that is tried again later must not
        // make a second copy, and a deleted one need not wait in the queue.
        if (!rules.empty()) {
            MessageQueue copies;
            ApplyDistributionRules(*accepted, rules, copies, namer_);
            for (auto& copy : copies) messages_.push_back(std::move(copy));
        }
        if (accepted->deleteFlag) {
            accepted->DeleteFile();
            std::erase_if(messages_, [&](const auto& m) { return m.get() == accepted; });
        }
    }
    messages.clear();
    // The clock of Max_Queue_Days, after which a temporary refusal counts.
    for (size_t i = before; i < messages_.size(); ++i)
        if (messages_[i]->queuedSince == 0) messages_[i]->queuedSince = std::time(nullptr);
    if (Save()) return true;
    undo();
    return false;
}

bool OutgoingQueue::Save() { return SaveQueue(messages_, folder_); }

bool OutgoingQueue::HasOutgoing() const {
    return std::any_of(messages_.begin(), messages_.end(), [](const auto& m) { return m->state == 1; });
}

void OutgoingQueue::HandOverWarnings(MessageQueue& inbound) {
    bool moved = false;
    for (auto& message : messages_) {
        if (message->state != 0) continue;
        try {
            message->MakeDurable();
            // The record travels as it is stored; the new object names the
            // same file, now in the program folder.
            QueueFileWriter out;
            WriteMessageRecord(out, *message);
            auto arrived = std::make_unique<cMessage>(programFolder_, namer_);
            QueueFileReader in(out.Bytes());
            const std::string name = ReadMessageRecord(in, *arrived);
            if (!RenameNoReplace(message->FilePath(), programFolder_ + "/" + name)) {
                const int saved = errno;
                arrived->DeleteFile();
                errno = saved;
                throw ccException(errnoText("rename", message->FilePath()));
            }
            arrived->AdoptFileName(name);
            FsyncDirectory(programFolder_);
            FsyncDirectory(folder_);
            inbound.push_back(std::move(arrived));
            message.reset();
            moved = true;
        } catch (const ccException& error) {
            LogLine(error.Text());
        }
    }
    if (!moved) return;
    std::erase_if(messages_, [](const auto& m) { return m == nullptr; });
    SaveQueue(inbound, programFolder_);
    Save();
}

}  // namespace korvex
