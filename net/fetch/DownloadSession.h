#pragma once
// The protocol half of a mailbox download: POP3 (Pop3Session) and IMAP
// (ImapSession) behind one interface, so that the downloader decides what to
// fetch and delete without knowing the protocol.
#include <chrono>
#include <functional>
#include <string>
#include <vector>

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
    // Advanced/Pipelining: commands may be sent ahead of their replies where
    // the server allows it. Off: one command at a time, as always.
    bool pipelining = false;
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

    // True (after Login) when retrievals may be sent ahead: the setting allows
    // it and the server takes commands before it answered the earlier ones.
    virtual bool Pipelines() const { return false; }
    // Sends the retrieval command for entry without waiting for anything. Its
    // reply is read by ReceiveRetrieved, replies in the order sent. Only when
    // Pipelines(). Throws ccException when the connection is gone.
    virtual void SendRetrieve(const cPOP_Message& entry) {}
    // The number of the message whose reply comes next among the retrievals
    // sent; oldest is the number of the oldest one. A server that runs the
    // commands side by side may answer them out of order. Throws ccException
    // when the server sends what no retrieval asked for.
    virtual int ArrivingNumber(int oldest) { return oldest; }
    // Reads the reply to the retrieval of entry, which must be the one
    // ArrivingNumber named: otherwise like Retrieve.
    virtual bool ReceiveRetrieved(cPOP_Message& entry, cMessage& message) { return Retrieve(entry, message); }
    // Marks every entry deleted on the server, in order. Throws ccException
    // at the first refusal; the conversation then cannot go on.
    virtual void DeleteAll(const std::vector<const cPOP_Message*>& entries) {
        for (const cPOP_Message* entry : entries) Delete(*entry);
    }
    // Ends the conversation; deletions take effect here. True when the server
    // confirmed them. Throws ccException when the conversation broke.
    virtual bool Logout() = 0;
};

}  // namespace korvex
