#pragma once
// A whole service in one test: a temporary program folder and settings store,
// the application object on them, mailbox accounts at the test Dovecot and a
// local server on loopback. Cycles run in-process through Trigger, exactly as
// the service thread runs them.
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "config/model/ListRecords.h"
#include "config/store/RegistryStore.h"
#include "message/queue/MessageQueue.h"
#include "service/shell/CKorvexSrvApp.h"
#include "support/SmtpSinkProcess.h"
#include "support/TempFolder.h"
#include "support/TestServers.h"

namespace korvex::test {

enum class MailboxProtocol { Pop3, Pop3s, Imap, Imaps };

// One sample mail of a test, and whom the local server must see it for.
struct CycleMail {
    std::string user;                   // the test Dovecot mailbox it lies in
    std::string envelopeHeader;         // "" = "Envelope-To"
    std::string envelopeTo;             // header value and Received "for" address
    std::string to;                     // To header; "" = envelopeTo
    std::vector<std::string> expected;  // RCPT TO addresses, in order
};

// A mail as it was written into a mailbox, with what it must become.
struct WrittenMail {
    CycleMail mail;
    ManifestEntry manifest;
};

class CycleBench {
public:
    static constexpr const char* kDomain = "corp.example";
    static constexpr const char* kPostmaster = "postmaster@corp.example";

    // A program folder with settings for the local domain corp.example and
    // its postmaster; the local server is not set yet. Remembers the current
    // directory, which StartUp changes.
    CycleBench();
    // Restores the current directory and detaches the log from the application.
    ~CycleBench();
    CycleBench(const CycleBench&) = delete;
    CycleBench& operator=(const CycleBench&) = delete;

    // Adds an account for a test user at the test Dovecot (TLS by the name the
    // test certificate carries, checked against the test CA). Returns it for
    // further changes before Start.
    POP3_IMAP_Properties& AddAccount(const std::string& user, MailboxProtocol protocol, uint32_t divisor = 1);
    // The local server: host ("VOID" drops everything) and port.
    void UseLocalServer(const std::string& host, int port);
    // Saves the settings to the store and starts the application on them
    // (which loads them back). Returns StartUp's result.
    bool Start();
    // One processing cycle through the trigger slot.
    void Cycle(int argument = 0) { app->Trigger(argument); }

    // Writes one message per mail into its mailbox; subject and Message-ID
    // are unique.
    std::vector<WrittenMail> Write(const std::vector<CycleMail>& mails);

    // The service log of this folder, from byte offset `from`.
    std::string LogText(size_t from = 0) const;
    size_t LogSize() const { return LogText().size(); }
    // The queue as the next cycle will load it from "Messages.tmp".
    size_t QueuedOnDisk() const;
    // Names of "*.msg" files in the program folder.
    std::vector<std::string> MessageFiles() const;

    TempFolder folder;
    RegistryStore store;
    std::unique_ptr<CKorvexSrvApp> app;

private:
    std::string savedCwd_;
};

class MailboxLease;

// A cycle test on one test mailbox: leased for the test and emptied, with a
// fresh CycleBench; skipped when the test servers are missing.
class MailboxCycleTest : public TestServersTest {
protected:
    explicit MailboxCycleTest(std::string user);
    ~MailboxCycleTest() override;
    void SetUp() override;
    void TearDown() override { bench.reset(); }
    // Puts text, a whole message as it is, into the mailbox.
    void PutMail(const std::string& text);

    std::unique_ptr<MailboxLease> lease;
    std::unique_ptr<CycleBench> bench;

private:
    std::string user_;
};

// Messages Dovecot holds for user (its maildir's new and cur).
size_t MessagesOnServer(const std::string& user);

// A loopback port on which nothing listens (it was free a moment ago).
int UnusedLoopbackPort();

// Times the local server saw needle (e.g. a Message-ID) in a message's bytes.
size_t CountDelivered(const std::vector<SinkMessage>& got, const std::string& needle);

// The sink message whose bytes contain needle; nullptr when none.
const SinkMessage* FindDelivered(const std::vector<SinkMessage>& got, const std::string& needle);

// Times text occurs in haystack.
size_t CountOf(const std::string& haystack, const std::string& text);

}  // namespace korvex::test
