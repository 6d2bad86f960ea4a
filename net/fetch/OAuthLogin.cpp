/*
 * Signs a POP3 or IMAP session in with an OAuth access token as a SASL initial response. Each
 * entry point first refuses a socket without active TLS, then asks the server for its
 * capabilities, and lets requireMechanism choose between OAUTHBEARER and XOAUTH2. It then sends
 * the token either on the command line or after a "+" continuation. Any further continuation is
 * taken as an error challenge and acknowledged, up to kMaxChallenges times. The login succeeds
 * only on a final +OK (POP3) or tagged OK (IMAP); everything else throws ccException.
 */
#include "net/fetch/OAuthLogin.h"

#include "base/Strings.h"
#include "base/ccException.h"
#include "log/Catalogue.h"
#include "net/fetch/DownloadEntry.h"
#include "net/fetch/ImapSession.h"
#include "net/oauth/SaslOAuth.h"
#include "net/socket/ccAbstractSocket.h"
#include "net/socket/ccSSLSocket.h"

namespace korvex {
namespace {

// RFC 5034 section 4: a longer AUTH line may be refused.
constexpr size_t kMaxPop3AuthLine = 255;
// An error challenge is acknowledged once; a server that keeps asking is broken.
constexpr int kMaxChallenges = 2;

// A continuation is either a line starting "+ " or a bare "+" once the line end is stripped.
bool isContinuation(const std::string& line) { return line.starts_with("+ ") || WithoutLineEnd(line) == "+"; }

std::vector<std::string> words(const std::string& line) { return Split(Trimmed(WithoutLineEnd(line)), ' '); }

// The thrown text is the PasswordRefused catalogue entry carrying the server's answer without its
// line end.
[[noreturn]] void refused(const std::string& answer) {
    throw ccException(CatalogueText(Text::PasswordRefused, WithoutLineEnd(answer).c_str()));
}

SaslOAuthMechanism requireMechanism(const std::vector<std::string>& offered, const char* where) {
    const SaslOAuthMechanism mechanism = ChooseOAuthMechanism(offered);
    if (mechanism == SaslOAuthMechanism::None)
        throw ccException(std::string("the server offers neither OAUTHBEARER nor XOAUTH2 (") + where + ")");
    return mechanism;
}

// The bearer token opens the mailbox like a password, and for longer: it goes
// only over TLS. Accounts have no STARTTLS, so that means SSL on.
void requireTls(ccAbstractSocket& socket, const DownloadSessionSettings& settings) {
    // Any socket that is not a ccSSLSocket counts as unencrypted, so the check fails before a
    // single byte of the token is written.
    const auto* tls = dynamic_cast<const ccSSLSocket*>(&socket);
    if (tls == nullptr || !tls->TlsActive())
        throw ccException("OAuth sign-in of " + settings.user +
                          " refused: the connection is not encrypted (SSL off for this account) and the access "
                          "token is never sent in clear; set SSL 1 with the TLS port (995 or 993)");
}

// The SASL words of a CAPA listing: "SASL PLAIN XOAUTH2 ...".
std::vector<std::string> pop3Mechanisms(ccAbstractSocket& socket, DownloadTrace& trace) {
    // Stale lines are drained first so that the next line read is the answer to this CAPA.
    socket.DrainLines();
    socket.SendLine("CAPA\r\n");
    const std::string answer = trace.LineFrom(socket);
    if (!answer.starts_with("+OK")) refused(answer);
    std::vector<std::string> offered;
    size_t lines = 0;
    // The listing ends at a line ".\r\n"; every line before it counts against kMaxListingEntries.
    for (std::string line = trace.LineFrom(socket); !line.starts_with(".\r\n"); line = trace.LineFrom(socket)) {
        if (++lines > kMaxListingEntries) throw ccException("CAPA: listing without end");
        const auto capability = words(line);
        // Only a line whose first word is SASL (in any case) contributes, and all its later words
        // are taken as mechanism names.
        if (!capability.empty() && UpperCase(capability[0]) == "SASL")
            offered.insert(offered.end(), capability.begin() + 1, capability.end());
    }
    return offered;
}

}  // namespace

void Pop3OAuthLogin(ccAbstractSocket& socket, DownloadTrace& trace, const DownloadSessionSettings& settings) {
    requireTls(socket, settings);
    const SaslOAuthMechanism mechanism = requireMechanism(pop3Mechanisms(socket, trace), "CAPA SASL");
    const std::string response = SaslOAuthInitialResponse(mechanism, settings.user, settings.accessToken);
    const std::string command = std::string("AUTH ") + SaslMechanismName(mechanism);
    std::string answer;
    // For example, "AUTH XOAUTH2" has 12 octets, so a response of up to 240 octets still fits: 12
    // + 1 + 240 + 2 = 255.
    if (command.size() + 1 + response.size() + 2 <= kMaxPop3AuthLine) {
        socket.SendLine(command + " " + response + "\r\n");
        answer = trace.LineFrom(socket);
    } else {
        socket.SendLine(command + "\r\n");
        answer = trace.LineFrom(socket);
        if (!isContinuation(answer)) refused(answer);
        socket.SendLine(response + "\r\n");
        answer = trace.LineFrom(socket);
    }
    // A challenge now carries the server's error; acknowledging it brings the -ERR.
    for (int n = 0; n < kMaxChallenges && isContinuation(answer); ++n) {
        socket.SendLine(SaslOAuthErrorAcknowledgement(mechanism) + "\r\n");
        answer = trace.LineFrom(socket);
    }
    if (!answer.starts_with("+OK")) refused(answer);
}

void ImapOAuthLogin(ccAbstractSocket& socket, DownloadTrace& trace, const DownloadSessionSettings& settings, int& tag) {
    requireTls(socket, settings);
    // The tag is the counter followed by "cc": a counter of 7 gives "7cc" and leaves the counter
    // at 8.
    const std::string capabilityTag = FormatText("%dcc", tag++);
    socket.SendLine(capabilityTag + " CAPABILITY\r\n");
    std::vector<std::string> offered;
    bool initialResponse = false;
    std::string line = trace.LineFrom(socket);
    // Words from every untagged line up to the tagged completion are collected, and SASL-IR may
    // appear in any of them.
    for (size_t n = 0; !line.starts_with(capabilityTag + " "); line = trace.LineFrom(socket)) {
        if (++n > kMaxListingEntries) throw ccException("CAPABILITY: reply without end");
        for (const std::string& word : words(line)) {
            offered.push_back(word);
            initialResponse = initialResponse || UpperCase(word) == "SASL-IR";
        }
    }
    const SaslOAuthMechanism mechanism = requireMechanism(offered, "CAPABILITY AUTH=");
    const std::string response = SaslOAuthInitialResponse(mechanism, settings.user, settings.accessToken);
    const std::string authTag = FormatText("%dcc", tag++);
    const std::string command = authTag + " AUTHENTICATE " + SaslMechanismName(mechanism);
    if (initialResponse) {
        socket.SendLine(command + " " + response + "\r\n");
    } else {
        socket.SendLine(command + "\r\n");
        const std::string ready = trace.LineFrom(socket);
        if (!isContinuation(ready)) refused(ready);
        socket.SendLine(response + "\r\n");
    }
    int challenges = 0;
    // Untagged lines are skipped, each continuation is acknowledged, and the third continuation is
    // refused; only the tagged line ends the loop.
    for (size_t n = 0;; ++n) {
        line = trace.LineFrom(socket);
        if (line.starts_with(authTag + " ")) break;
        if (n > kMaxListingEntries) throw ccException("AUTHENTICATE: reply without end");
        if (!isContinuation(line)) continue;  // untagged data, e.g. new capabilities
        if (++challenges > kMaxChallenges) refused(line);
        socket.SendLine(SaslOAuthErrorAcknowledgement(mechanism) + "\r\n");
    }
    const auto tagged = ImapWords(line);
    // The completion's second word must be exactly "OK"; NO, BAD or a bare tag all count as
    // refused.
    if (tagged.size() < 2 || tagged[1] != "OK") refused(line);
}

}  // namespace korvex
