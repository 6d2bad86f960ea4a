#pragma once
// A program folder for download tests: settings, queue, UID list and the
// downloader wired together, plus access to what landed on disk.
#include <sys/file.h>

#include <map>
#include <string>
#include <vector>

#include "config/model/Korvex_Configuration.h"
#include "message/queue/MessageQueue.h"
#include "message/queue/cUID_Downloaded.h"
#include "net/fetch/MailboxDownloader.h"
#include "support/message_TestFolder.h"

namespace korvex::test {

class DownloadBench {
public:
    DownloadBench();

    // An account on 127.0.0.1 (or host) at port.
    static POP3_IMAP_Properties Account(const std::string& user, const std::string& password, unsigned port,
                                        bool imap, const std::string& host = "127.0.0.1");
    // Runs one download of account with this folder's queue and UID list.
    void Download(const POP3_IMAP_Properties& account);
    // The bytes of every "*.msg" file of the folder, by file name.
    std::map<std::string, std::string> MessageFiles() const;
    std::string folder() const { return files.folder(); }

    MessageTestFolder files;
    Korvex_Configuration configuration;
    MessageQueue queue;
    std::vector<cUID_Downloaded> uids;
    std::string automaticSourceIp;
    std::time_t now;
    OAuthTokenCache* tokens = nullptr;  // OAuth accounts; nullptr: the service's cache
};

// Holds an exclusive lock on one test user's mailbox for the life of the
// object, so that test processes running at the same time take turns.
class MailboxLease {
public:
    explicit MailboxLease(const std::string& user);
    ~MailboxLease();
    MailboxLease(const MailboxLease&) = delete;
    MailboxLease& operator=(const MailboxLease&) = delete;

private:
    int fd_ = -1;
};

}  // namespace korvex::test
