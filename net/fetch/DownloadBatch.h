#pragma once
// The messages one mailbox call has downloaded and not yet committed, and the
// commit that makes them count: after it every message is in the saved queue
// and its UID in the saved downloaded-UID list, or a crash leaves enough on
// disk for RecoverDownloads to finish the job. Nothing may be deleted on the
// server before Commit returned true.
//
// While a message downloads its file is "<name>.msg.part", which the queue
// loader never picks up. Commit: (1) "download.journal" lists the files, their
// UID keys and their account; (2) the UID list is saved - from here on the
// messages count as downloaded; (3) the messages join the queue and it is
// saved; (4) the files get their ".msg" names; (5) the journal goes.
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "config/model/ListRecords.h"
#include "config/rules/DisRule.h"
#include "message/MessageCreationSettings.h"
#include "message/queue/MessageQueue.h"
#include "message/queue/cUID_Downloaded.h"

namespace korvex {

class MessageFileNamer;

inline constexpr const char* kDownloadJournalFile = "download.journal";
inline constexpr const char* kPartSuffix = ".part";

class DownloadBatch {
public:
    DownloadBatch(std::string folder, const POP3_IMAP_Properties& account, MessageFileNamer* namer = nullptr);
    // Removes the files of messages that were never committed.
    ~DownloadBatch();
    DownloadBatch(const DownloadBatch&) = delete;
    DownloadBatch& operator=(const DownloadBatch&) = delete;

    // A new message whose file is "<name>.msg.part" in the folder. Throws
    // ccException when no file can be made.
    std::unique_ptr<cMessage> NewMessage(const MessageCreationSettings& settings) const;
    // The name the message will have once committed ("<name>.msg").
    static std::string FinalName(const cMessage& message);

    // Writes the finished message to its file and keeps it for the commit;
    // uid is its UID key ("" when the server gave none). The file is synced
    // once a sync group is full (see SetSyncGroup), and always before the
    // journal. Throws ccException when a file cannot be written or synced: the
    // messages of the group not yet synced are then dropped.
    void Add(std::unique_ptr<cMessage> message, const std::string& uid);
    // How many added messages share one sync: their files are written, then
    // made durable together by one sync of the file system. 1 (the default):
    // each file is fsynced as it is added.
    void SetSyncGroup(size_t messages) { syncGroup_ = messages == 0 ? 1 : messages; }
    size_t Size() const { return pending_.size(); }
    // The distribution rules Commit applies to each message as it joins the
    // queue (see HandOverDownloadedMessage); nullptr: none. Must outlive Commit.
    void SetRules(const std::vector<DisRule>* rules) { rules_ = rules; }

    // Commits every added message (see above) into queue and uids, saving both
    // in the folder. True when everything is saved; false leaves what could not
    // be finished to RecoverDownloads and the server must keep the messages.
    bool Commit(MessageQueue& queue, std::vector<cUID_Downloaded>& uids, std::time_t now);

private:
    struct Pending {
        std::unique_ptr<cMessage> message;
        std::string uid;
    };
    std::string folder_;
    POP3_IMAP_Properties account_;
    MessageFileNamer* namer_;
    std::vector<Pending> pending_;
    bool journalWritten_ = false;
    size_t syncGroup_ = 1;
    size_t synced_ = 0;  // pending_[0, synced_) are durable

    // fsyncs the pending files not yet synced; on failure drops them and throws.
    void syncPending();
    const std::vector<DisRule>* rules_ = nullptr;
};

// Finishes what a crash in a commit left behind and removes downloads that
// were never committed: a journal entry whose UID is in uids (or that has no
// UID) is completed - its file renamed, the message read back into queue with
// its account's distribution settings and the rules unless queue already holds it; any other
// "*.msg.part" file is deleted. Saves the queue when it changed. Call after
// the queue and the UID list are loaded and before a download starts.
void RecoverDownloads(const std::string& folder, MessageQueue& queue, const std::vector<cUID_Downloaded>& uids,
                      const MessageCreationSettings& settings, MessageFileNamer* namer = nullptr,
                      const std::vector<DisRule>* rules = nullptr);

}  // namespace korvex
