#pragma once
// IMAP4rev1 download conversation (RFC 3501): LOGIN, SELECT INBOX, SEARCH
// UNDELETED, FETCH of UID and size, FETCH BODY.PEEK[] per message, STORE
// \Deleted, EXPUNGE, LOGOUT. Tags are "<n>cc" with n counting from 1.
// With pipelining on (every IMAP server takes commands ahead, RFC 3501 5.5)
// the listing is one FETCH of a message set, the bodies are fetched with a
// window of tagged commands in flight, and the deletion is one UID STORE and
// one UID EXPUNGE (UIDPLUS) or EXPUNGE, sent together with LOGOUT.
#include <deque>
#include <string>
#include <unordered_map>
#include <vector>

#include "net/fetch/DownloadSession.h"

namespace korvex {

class ImapSession : public DownloadSession {
public:
    // A greeting with this text comes from a server that has no SEARCH.
    static constexpr const char* kNoSearchGreeting = "CUE IMAP4 Server ready";

    ImapSession(ccAbstractSocket& socket, DownloadTrace& trace, DownloadSessionSettings settings);

    void Login(const std::string& greeting) override;
    MailboxListing List() override;
    bool HasUids() const override { return true; }
    bool Retrieve(cPOP_Message& entry, cMessage& message) override;
    void Delete(const cPOP_Message& entry) override;
    bool Logout() override;

    bool Pipelines() const override { return settings_.pipelining; }
    void SendRetrieve(const cPOP_Message& entry) override;
    int ArrivingNumber(int oldest) override;
    bool ReceiveRetrieved(cPOP_Message& entry, cMessage& message) override;
    void DeleteAll(const std::vector<const cPOP_Message*>& entries) override;

    // The UIDVALIDITY of the selected mailbox, "0" when the server named none.
    const std::string& UidValidity() const { return uidValidity_; }

private:
    struct Answer {
        std::vector<std::string> untagged;
        std::string tagged;
        bool ok = false;
    };
    std::string reply();
    std::string line();
    // Sends "<tag> text", reads the untagged lines up to the tagged reply.
    Answer command(const std::string& text);
    // The two halves of command, for commands sent ahead of their replies.
    void send(const std::string& text);
    Answer answer(const std::string& text);
    // Throws catalogue text 235 naming the command unless the answer is OK.
    static void require(const Answer& answer, const char* name);
    std::vector<int> messageNumbers(int exists);
    cPOP_Message fetchUidAndSize(int number);
    // The UIDs and sizes of all numbers with FETCH commands of message sets.
    MailboxListing fetchUidsAndSizes(const std::vector<int>& numbers);
    // Whether the server offers UIDPLUS: from the login reply or CAPABILITY.
    bool offersUidPlus(const Answer& login);
    bool receiveBody(const std::string& tag, cPOP_Message& entry, cMessage& message);
    bool readLiteral(cMessage& message, long long length);
    void settleFetch(const std::string& tagged);
    void finishFetches();

    ccAbstractSocket& socket_;
    DownloadTrace& trace_;
    DownloadSessionSettings settings_;
    int tag_ = 1;
    bool noSearch_ = false;
    std::string uidValidity_ = "0";
    // A FETCH sent ahead whose tagged reply has not been read yet.
    struct Fetch {
        std::string tag;
        int number = 0;
        bool bodyRead = false;
    };
    // Pipelined only: UIDPLUS offered, the FETCH commands in flight, each
    // listed message's UID by its number, and whether EXPUNGE was sent.
    bool uidPlus_ = false;
    std::deque<Fetch> fetches_;
    // The FETCH line that opened the literal ArrivingNumber found ("": none yet).
    std::string arrived_;
    std::unordered_map<int, long long> uidOf_;
    bool expunged_ = false;
};

// numbers as IMAP message sets ("1:4,7,9:10"): runs of consecutive numbers
// become ranges, the order kept; each set at most maxLength characters (one
// number longer than that still gets its own set).
std::vector<std::string> ImapMessageSets(const std::vector<long long>& numbers, size_t maxLength);

// The user name or password as an IMAP quoted string: in double quotes, with
// every backslash and double quote escaped by a backslash.
std::string ImapQuoted(const std::string& text);

// The words of an IMAP reply line, split at blanks and parentheses.
std::vector<std::string> ImapWords(const std::string& line);

}  // namespace korvex
