#pragma once
// The protocol half of a mailbox download: POP3 (Pop3Session) and IMAP
// (ImapSession) behind one interface, so that the downloader decides what to
// fetch and delete without knowing the protocol.
#include <chrono>
#include <functional>
#include <string>

#include "net/fetch/DownloadEntry.h"
#include "net/fetch/DownloadTrace.h"
#include "net/socket/ccAbstractSocket.h"

namespace korvex {

class cMessage;
class ccAbstractSocket;

// Every step of a conversation (login, listing, one message, one deletion,
// log-out) must finish within the mailbox time-out plus one second for every
// kMinBytesPerSecond bytes it moves (net/socket/ccAbstractSocket.h).

struct DownloadSessionSettings {
    std::string server;
    std::string user;
    std::string password;
    int mailboxTimeout = 180;  // seconds, set on the socket after the first body line
    // The pauses between retried commands; tests pass a shorter one.
    std::function<void(std::chrono::milliseconds)> sleep;
    // Non-empty: sign in with this OAuth 2.0 access token (SASL OAUTHBEARER or
    // XOAUTH2, net/fetch/OAuthLogin.h) instead of the password.
    std::string accessToken;
};

class DownloadSession {
public:
    virtual ~DownloadSession() = default;
    // Checks the greeting (already read) and logs in. Throws ccException with
    // the catalogue text of the refused step.
    virtual void Login(const std::string& greeting) = 0;
    // Every message of the mailbox in server order, uid holding the UID key
    // (UidKey) or "" when the server gives none. Throws ccException.
    virtual MailboxListing List() = 0;
    // True when List() delivered UIDs that identify the messages.
    virtual bool HasUids() const = 0;
    // Reads the message into message (its lines through AppendText) and sets
    // entry.size when the server tells it anew. False: the server refused this
    // one message and the call goes on with the next. Throws ccException when
    // the conversation cannot go on.
    virtual bool Retrieve(cPOP_Message& entry, cMessage& message) = 0;
    // Marks the message deleted on the server. Throws ccException when refused.
    virtual void Delete(const cPOP_Message& entry) = 0;
    // Ends the conversation; deletions take effect here. True when the server
    // confirmed them. Throws ccException when the conversation broke.
    virtual bool Logout() = 0;
};

}  // namespace korvex
