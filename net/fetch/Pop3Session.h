#pragma once
// POP3 download conversation (RFC 1939): USER/PASS login, UIDL and LIST with
// their reconciliation, RETR, DELE, QUIT. No APOP, CAPA or STLS.
#include <string>

#include "log/Catalogue.h"
#include "net/fetch/DownloadSession.h"

namespace korvex {

class Pop3Session : public DownloadSession {
public:
    // A listing pair (UIDL + LIST) is tried this often.
    static constexpr int kListTries = 4;
    // A message ends at ".": unless more lines than this are already queued
    // behind it, in which case the "." was message text.
    static constexpr size_t kEndLineQueueLimit = 9;

    // socket: connected, owned by the caller; trace: the call's counters.
    Pop3Session(ccAbstractSocket& socket, DownloadTrace& trace, DownloadSessionSettings settings);

    void Login(const std::string& greeting) override;
    MailboxListing List() override;
    bool HasUids() const override { return useUids_; }
    bool Retrieve(cPOP_Message& entry, cMessage& message) override;
    void Delete(const cPOP_Message& entry) override;
    bool Logout() override;

private:
    enum class Step { Ok, Failed };
    std::string reply();
    std::string line();
    // Sends a command; the reply must begin with "+OK", else catalogue text
    // refusedText with the reply is thrown.
    std::string command(const std::string& text, Text refusedText);
    Step uidlStep(MailboxListing& listing);
    Step listStep(MailboxListing& listing, bool withUids);
    void skipListing();
    void readBody(cMessage& message);

    ccAbstractSocket& socket_;
    DownloadTrace& trace_;
    DownloadSessionSettings settings_;
    bool useUids_ = false;
};

}  // namespace korvex
