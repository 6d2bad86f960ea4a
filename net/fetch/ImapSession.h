#pragma once
// IMAP4rev1 download conversation (RFC 3501): LOGIN, SELECT INBOX, SEARCH
// UNDELETED, FETCH of UID and size, FETCH BODY.PEEK[] per message, STORE
// \Deleted, EXPUNGE, LOGOUT. Tags are "<n>cc" with n counting from 1.
#include <string>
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
    // Throws catalogue text 235 naming the command unless the answer is OK.
    static void require(const Answer& answer, const char* name);
    std::vector<int> messageNumbers(int exists);
    cPOP_Message fetchUidAndSize(int number);
    void readLiteral(cMessage& message, long long length);

    ccAbstractSocket& socket_;
    DownloadTrace& trace_;
    DownloadSessionSettings settings_;
    int tag_ = 1;
    bool noSearch_ = false;
    std::string uidValidity_ = "0";
};

// The user name or password as an IMAP quoted string: in double quotes, with
// every backslash and double quote escaped by a backslash.
std::string ImapQuoted(const std::string& text);

// The words of an IMAP reply line, split at blanks and parentheses.
std::vector<std::string> ImapWords(const std::string& line);

}  // namespace korvex
