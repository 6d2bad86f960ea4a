#pragma once
// A private SMTP sink (tests/support/smtp_sink.py) on a free loopback port,
// with its own store folder, for tests that script the local server's replies.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/ChildProcess.h"

namespace korvex::test {

// One message the sink accepted.
struct SinkMessage {
    int seq = 0;
    std::string mailFrom{};
    std::vector<std::string> rcptTos{};
    std::string data{};  // exact bytes after dot-unstuffing, CRLF line ends
    bool tls = false;          // the message came over TLS
    std::string authUser{};    // the login it authenticated with ("" without AUTH)
};

// Reply scripting; each rule is "REGEX=REPLY", e.g. "^nobody@=550 5.1.1 User unknown".
struct SinkOptions {
    std::vector<std::string> refuseMail{};  // matched against MAIL FROM
    std::vector<std::string> refuseRcpt{};  // matched against each RCPT TO
    std::vector<std::string> refuseData{};  // matched against the message bytes
    size_t maxSize = 0;                   // 0: no limit
    size_t maxLineLength = 0;             // 0: the sink's default (1,000,000)
    bool pipelining = false;              // list PIPELINING in the EHLO reply
    std::string tlsCert{};                // certificate and key (PEM): STARTTLS offered
    std::string tlsKey{};
    bool implicitTls = false;             // TLS from the first byte instead of STARTTLS
    std::string auth{};                   // "USER:PASSWORD": AUTH required (over TLS only)
};

// Every message stored in a sink folder, in arrival order. Throws
// ccException when a stored record cannot be read.
std::vector<SinkMessage> ReadSinkMessages(const std::string& storeDir);

class SmtpSinkProcess {
public:
    // Starts the sink in a new folder under /tmp and blocks until it listens
    // (at most 15 s). Throws ccException when it does not come up.
    explicit SmtpSinkProcess(const SinkOptions& options = {});
    // Stops the sink and removes its folder.
    ~SmtpSinkProcess();
    SmtpSinkProcess(const SmtpSinkProcess&) = delete;
    SmtpSinkProcess& operator=(const SmtpSinkProcess&) = delete;

    int port() const { return port_; }
    const std::string& storeDir() const { return storeDir_; }
    std::vector<SinkMessage> Messages() const { return ReadSinkMessages(storeDir_); }
    // Replaces the rules the sink reads before every command, one a line as
    // "mail REGEX=REPLY", "rcpt REGEX=REPLY" or "data REGEX=REPLY"; they come
    // before the options' rules. Empty: none.
    void SetRules(const std::vector<std::string>& rules) const;
    // Messages stored so far (cheap: counts the records, reads none).
    size_t Stored() const;
    // Blocks until at least n messages are stored or the timeout passes;
    // returns whether they are there.
    bool WaitForMessages(size_t n, std::chrono::milliseconds timeout) const;

private:
    std::string dir_;
    std::string storeDir_;
    int port_ = 0;
    std::unique_ptr<ChildProcess> process_;
};

}  // namespace korvex::test
