#pragma once
// One call downloads one provider mailbox: connect (plain or implicit TLS),
// log in (POP3 or IMAP), list, fetch what is new, hand it to the queue, save
// the queue and the downloaded-UID list, delete on the server what the
// account's retention mode says, log out. Every failure is caught and logged
// here (text 46); what was finished before it stays, nothing unfinished is
// deleted on the server.
#include <chrono>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "config/model/ListRecords.h"
#include "message/queue/MessageQueue.h"
#include "message/queue/cUID_Downloaded.h"
#include "net/fetch/DownloadEntry.h"

namespace korvex {

class Korvex_Configuration;
class MessageFileNamer;
class ProtocolLogger;
class DownloadSession;
class DownloadBatch;
class DownloadTrace;
class ccLineSocket;
class OAuthTokenCache;

// What a download needs from the application; all references must outlive it.
struct DownloadContext {
    const Korvex_Configuration& configuration;
    MessageQueue& queue;
    std::vector<cUID_Downloaded>& uids;
    std::string programFolder = ".";
    // The application's current automatic source address (External_source_IP
    // "Automatic"); re-selected here after a failed connection. nullptr: none.
    std::string* automaticSourceIp = nullptr;
    std::function<std::time_t()> now = [] { return std::time(nullptr); };
    // The pauses between retried POP3 commands; empty = really sleep.
    std::function<void(std::chrono::milliseconds)> sleep;
    MessageFileNamer* namer = nullptr;  // nullptr: the process-wide namer
    ProtocolLogger* logger = nullptr;   // nullptr: the service log
    // The machine's addresses for the re-selection; empty = LocalIpv4Addresses.
    std::function<std::vector<std::string>()> localAddresses;
    // Told after each new message of the mailbox: how many of how many are in.
    std::function<void(unsigned done, unsigned total)> progress;
    // The access tokens of OAuth accounts; nullptr: the service's cache.
    OAuthTokenCache* tokens = nullptr;
};

class MailboxDownloader {
public:
    MailboxDownloader(const POP3_IMAP_Properties& account, DownloadContext& context);
    ~MailboxDownloader();

    // Downloads the account's mailbox. Blocks for the conversation; never
    // throws. A Server beginning with "!" marks a disabled mailbox: nothing
    // happens. False when the connection or the conversation failed (already
    // logged): the cycle then counts as failed (exit status of -once).
    bool Download();

private:
    std::unique_ptr<ccLineSocket> connect(DownloadTrace& trace, std::string& greeting);
    void reselectSourceAddress();
    void converse(ccLineSocket& socket, const std::string& greeting, DownloadTrace& trace, DownloadBatch& batch);
    void markKnown(MailboxListing& listing) const;
    void retrieveAll(DownloadSession& session, MailboxListing& listing, DownloadBatch& batch);
    void retrievePipelined(DownloadSession& session, MailboxListing& listing, DownloadBatch& batch, unsigned limit,
                           unsigned wanted);
    // Retrieves entry into a new message of batch; alreadySent: its command
    // went out ahead (pipelined) and only the reply is read.
    bool retrieveOne(DownloadSession& session, cPOP_Message& entry, DownloadBatch& batch, bool alreadySent = false);
    std::vector<std::string> deleteOnServer(DownloadSession& session, const MailboxListing& listing);
    void markRemoved(const std::vector<std::string>& keys);
    void commit(DownloadBatch& batch);

    const POP3_IMAP_Properties& account_;
    DownloadContext& context_;
    std::string accessToken_;  // OAuth accounts: the token of this call
};

// "Enabled Headers: " and, for switches 1 to 38, "N " when set or "  ".
std::string EnabledHeadersLine(const cMessage& message);

}  // namespace korvex
