#pragma once
// POP3 download conversation (RFC 1939): USER/PASS login, UIDL and LIST with
// their reconciliation, RETR, DELE, QUIT. No APOP or STLS. With pipelining on,
// CAPA after the login asks whether the server takes RETR and DELE commands
// ahead of their replies (RFC 2449 PIPELINING).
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

    bool Pipelines() const override { return pipelined_; }
    void SendRetrieve(const cPOP_Message& entry) override;
    bool ReceiveRetrieved(cPOP_Message& entry, cMessage& message) override;
    // Pipelined: the DELE commands go out in windows, the replies are read in order.
    void DeleteAll(const std::vector<const cPOP_Message*>& entries) override;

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
    // The RETR reply and message text, the command already sent.
    bool receiveMessage(cPOP_Message& entry, cMessage& message);
    void readBody(cMessage& message);
    // True when the CAPA reply lists PIPELINING; false when CAPA is refused.
    bool offersPipelining();

    ccAbstractSocket& socket_;
    DownloadTrace& trace_;
    DownloadSessionSettings settings_;
    bool useUids_ = false;
    bool pipelined_ = false;
};

// True when one line of a CAPA reply names the capability `name` (compared
// without case; the line may carry parameters after a blank).
bool CapabilityLineNames(std::string_view line, std::string_view name);

}  // namespace korvex
