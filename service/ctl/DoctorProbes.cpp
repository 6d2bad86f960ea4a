/*
 * Runs the network checks of the doctor command with the service's own client classes.
 * ProbeLocalServer connects to the configured SMTP server, reads the greeting, says EHLO/HELO and
 * QUIT, and returns one finding. ProbeMailbox connects to one POP3 or IMAP account, checks the
 * greeting, rates its TLS settings and, with options.login, logs in and out. A failing step
 * returns at once with a Problem finding and a suggested fix, and ccException failures become
 * findings instead of escaping. Each timeout is the configured one, capped by the doctor's limit.
 */
#include "service/ctl/DoctorProbes.h"

#include <algorithm>
#include <memory>
#include <thread>

#include "base/Strings.h"
#include "base/ccException.h"
#include "config/model/Korvex_Configuration.h"
#include "net/fetch/DownloadTrace.h"
#include "net/fetch/ImapSession.h"
#include "net/fetch/MailboxConnection.h"
#include "net/fetch/Pop3Session.h"
#include "net/smtp/SmtpClient.h"
#include "net/socket/ccLineSocket.h"

namespace korvex {
namespace {

// Keeps the text before the first newline (the whole reply when there is none), so that finding
// texts stay on one line.
std::string firstLine(const std::string& reply) {
    return WithoutLineEnd(reply.substr(0, reply.find('\n')));
}

// 0 means no timeout is configured and gives the limit; otherwise the smaller value wins, e.g. 120
// with limit 30 gives 30, and 10 gives 10.
int boundedTimeout(uint32_t configured, int limit) {
    return configured == 0 ? limit : std::min(static_cast<int>(configured), limit);
}

// Recognises a TLS failure by the wording of the exception text, not by its type.
bool isTlsFailure(const std::string& text) { return text.find("TLS connection to ") != std::string::npos; }

// A failed verification points at the server name or the CA; for any other failure the advice is
// about the port or the SSL switch.
std::string tlsTodo(const std::string& reason, const POP3_IMAP_Properties& account) {
    if (reason.find("certificate verify failed") != std::string::npos)
        return "the server's certificate must name '" + account.Server +
               "' and lead to a trusted CA: correct the account's Server, or name the CA in Advanced CA_File";
    return "check that port " + std::to_string(account.Port) + " speaks TLS (995 POP3S, 993 IMAPS), or turn SSL off";
}

}  // namespace

DoctorFinding ProbeLocalServer(const Korvex_Configuration& config, int seconds) {
    const std::string check = "local server";
    const std::string server = Trimmed(config.SMTP_Server);
    if (server.empty())
        return {FindingLevel::Problem, check, "SMTP Server is not set: mail has nowhere to go",
                "korvexctl set SMTP Server HOST (the organisation's mail server)"};
    // Port 0 means unset and falls back to 25, the SMTP port.
    const unsigned port = config.SMTP_Port > 0 ? config.SMTP_Port : 25;
    const std::string where = server + ":" + std::to_string(port);
    const std::string fixAddress = "start the mail server there, or correct SMTP Server / SMTP Port";
    SmtpClient client;
    client.Configure(nullptr, nullptr, boundedTimeout(config.SMTP_Timeout, seconds));
    try {
        if (!client.Connect(server, port, ""))
            return {FindingLevel::Problem, check, where + " refuses the connection or cannot be reached", fixAddress};
        const std::string greeting = client.ReadReply();
        if (!IsPositiveReply(greeting))
            return {FindingLevel::Problem, check, where + " greets with '" + firstLine(greeting) + "'",
                    "the server does not accept mail from this host: allow it there"};
        // The greeting is checked first, so a server that refuses this host is reported before any
        // EHLO.
        const std::string hello = client.Hello(config.HELO_Domain);
        // QUIT goes out before the EHLO reply is judged, so the session ends either way.
        client.Quit();
        if (!IsPositiveReply(hello))
            return {FindingLevel::Problem, check, where + " refuses EHLO/HELO: '" + firstLine(hello) + "'",
                    "korvexctl set Advanced HELO_Domain NAME (a name the server accepts)"};
        return {FindingLevel::Ok, check, where + " answers SMTP: " + firstLine(greeting), {}};
    } catch (const ccException& error) {
        return {FindingLevel::Problem, check, where + ": " + error.Text(), fixAddress};
    }
}

std::vector<DoctorFinding> ProbeMailbox(const POP3_IMAP_Properties& account, int number,
                                        const Korvex_Configuration& config, const DoctorOptions& options) {
    const std::string section = "POP3/" + std::to_string(number);
    const std::string check = "mailbox " + std::to_string(number) + " (" + account.Username + "@" + account.Server + ")";
    const std::string where = account.Server + ":" + std::to_string(account.Port);
    std::vector<DoctorFinding> out;

    const ConnectionOptions connection = MailboxConnectionOptions(account, config, "");
    std::unique_ptr<ccLineSocket> socket = NewMailboxSocket(account, connection);
    socket->SetLogger(nullptr);  // the password must not reach any log
    socket->SetTimeout(boundedTimeout(account.Timeout, options.connectSeconds));
    std::string greeting;
    try {
        if (!socket->Create(connection) || !socket->Connect(account.Server, account.Port)) {
            out.push_back({FindingLevel::Problem, check, where + " refuses the connection or cannot be reached",
                           "correct Server / Port of " + section + " (korvexctl account list), or open the firewall"});
            return out;
        }
        greeting = socket->ReadReply();  // a TLS handshake completes here
    } catch (const ccException& error) {
        // The TLS wording only counts for an SSL account; otherwise the error is reported with the
        // address.
        if (account.SSL && isTlsFailure(error.Text()))
            out.push_back({FindingLevel::Problem, check, error.Text(), tlsTodo(error.Text(), account)});
        else
            out.push_back({FindingLevel::Problem, check, where + ": " + error.Text(),
                           "correct Server / Port of " + section + ", or check the server"});
        return out;
    }
    // IMAP greets with "* OK" and POP3 with "+OK"; e.g. an IMAP account pointed at a POP3 port
    // gets "+OK" and fails here.
    const bool greeted = account.IMAP_not_POP ? greeting.starts_with("* OK") : greeting.starts_with("+OK");
    if (!greeted) {
        out.push_back({FindingLevel::Problem, check,
                       where + " greets with '" + firstLine(greeting) + "', not as a " +
                           (account.IMAP_not_POP ? "IMAP" : "POP3") + " server",
                       "check Port and the IMAP switch of " + section});
        return out;
    }
    out.push_back({FindingLevel::Ok, check, where + " answers " + (account.IMAP_not_POP ? "IMAP" : "POP3"), {}});
    // Exactly one TLS finding follows: plain connection, unverified certificate, or verified.
    if (!account.SSL)
        out.push_back({FindingLevel::Warning, check, "the password goes to " + where + " without TLS",
                       "use TLS: SSL 1 with port 995 (POP3S) or 993 (IMAPS) in " + section});
    else if (account.SSL_verify == 0)
        out.push_back({FindingLevel::Warning, check, "the certificate of " + where + " is not checked (SSL_verify 0)",
                       "korvexctl set " + section + " SSL_verify 1"});
    else
        out.push_back({FindingLevel::Ok, check, "TLS certificate verified (name and chain)", {}});
    // Without --login, the result is the reachability finding and the TLS finding.
    if (!options.login) {
        socket->Close();
        return out;
    }
    DownloadTrace trace;
    // The pause callback just sleeps the thread; the timeout uses the same cap as the connection.
    DownloadSessionSettings settings{account.Server, account.Username, account.Password,
                                     boundedTimeout(account.Timeout, options.connectSeconds),
                                     [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); }};
    std::unique_ptr<DownloadSession> session;
    // Either session uses the open socket, and Login is given the greeting already read from it.
    if (account.IMAP_not_POP)
        session = std::make_unique<ImapSession>(*socket, trace, std::move(settings));
    else
        session = std::make_unique<Pop3Session>(*socket, trace, std::move(settings));
    try {
        session->Login(greeting);
        out.push_back({FindingLevel::Ok, check, "login as " + account.Username + " accepted", {}});
    } catch (const ccException& error) {
        // A refused login ends the probe after closing the socket; logout is not attempted.
        out.push_back({FindingLevel::Problem, check, "login as " + account.Username + " refused: " + error.Text(),
                       "store the right password: korvexctl account remove " + std::to_string(number) +
                           ", then account add"});
        socket->Close();
        return out;
    }
    try {
        session->Logout();
    } catch (const ccException&) {
        // an IMAP server refuses the EXPUNGE of the log-out without a selected
        // mailbox; the login was what mattered
    }
    socket->Close();
    return out;
}

}  // namespace korvex
