#pragma once
// One message of a provider mailbox as the listing found it, and the key under
// which a downloaded message is remembered.
#include <string>
#include <vector>

namespace korvex {

// Retention modes of an account (Leave_Mail_on_Host).
enum RetentionMode : unsigned { kDeleteAfterDownload = 0, kLeaveOnHost = 1, kLeaveForDays = 2 };

struct cPOP_Message {
    int number = 0;        // POP3 message number or IMAP sequence number
    long long size = 0;    // as the server reports it
    std::string uid;       // UID key (UidKey); "" when the server gave none
    bool remove = false;   // delete on the server at the end ("delete")
    bool known = false;    // already downloaded earlier: not fetched again
    bool expired = false;  // retention time reached: delete on the server
    bool listed = false;   // seen in the POP3 LIST reply
};

using MailboxListing = std::vector<cPOP_Message>;

// The most entries one listing holds (and the most untagged lines one IMAP
// command may bring). A count the server announces never sizes memory: the
// listing grows with what arrives, and a server past this limit fails the call.
constexpr size_t kMaxListingEntries = 100000;

// server "!" username "!" uid: what the downloaded-UID list stores. An IMAP
// uid is passed as "UIDVALIDITY.UID" so that a renumbered mailbox never makes
// new mail look known.
inline std::string UidKey(const std::string& server, const std::string& user, const std::string& uid) {
    return server + "!" + user + "!" + uid;
}

}  // namespace korvex
