#include "net/forward/ForwardingSession.h"

#include "base/Base64.h"
#include "base/Strings.h"
#include "base/ccException.h"
#include "log/Catalogue.h"
#include "log/EventLog.h"
#include "log/LogWriter.h"
#include "message/cMessage.h"
#include "message/header/AddressScanner.h"
#include "net/oauth/SaslOAuth.h"
#include "net/smtp/SmtpClient.h"

namespace korvex {
namespace {

// Thrown for a refusal of one message: the provider itself works.
struct MessageRefused : ccException {
    using ccException::ccException;
};

int replyCode(const std::string& reply) {
    int code = 0;
    for (size_t i = 0; i < reply.size() && i < 3 && reply[i] >= '0' && reply[i] <= '9'; ++i)
        code = code * 10 + (reply[i] - '0');
    return code;
}

bool offers(const std::string& ehloReply, const std::string& keyword) {
    // Each line "250-KEYWORD ..." or "250 KEYWORD"; the first names the server.
    size_t at = 0;
    while ((at = ehloReply.find("\r\n", at)) != std::string::npos) {
        at += 2;
        const std::string line = ehloReply.substr(at + 4, ehloReply.find("\r\n", at) - at - 4);
        if (line.size() >= keyword.size() && UpperCase(line.substr(0, keyword.size())) == keyword &&
            (line.size() == keyword.size() || line[keyword.size()] == ' '))
            return true;
    }
    return false;
}

// The mechanisms of the EHLO reply's AUTH line ("250-AUTH PLAIN XOAUTH2", or
// the old form "250-AUTH=PLAIN XOAUTH2").
std::vector<std::string> authMechanisms(const std::string& ehloReply) {
    std::vector<std::string> mechanisms;
    for (const std::string& line : Split(ehloReply, '\n')) {
        const std::string text = UpperCase(Trimmed(line));
        if (text.size() < 9 || !(text.substr(4, 5) == "AUTH " || text.substr(4, 5) == "AUTH=")) continue;
        for (const std::string& word : Split(text.substr(9), ' '))
            if (!word.empty()) mechanisms.push_back(word);
    }
    return mechanisms;
}

// A 334 after the token carries the server's error; acknowledged once, it
// brings the final refusal. A server that keeps asking is broken.
constexpr int kMaxChallenges = 2;

}  // namespace

struct ForwardingSession::Impl {
    const ForwardSettings& settings;
    ForwardingSession::Now now;
    SmtpClient client;
    std::string accessToken;  // OAuth: taken before connecting

    void open(ProtocolLogger* logger);
    void signIn(const std::string& ehloReply);
    void signInByToken(const std::string& ehloReply);
    void forward(cMessage& message);
    std::string ehlo();
    [[noreturn]] void refused(cMessage& message, Text text, const std::string& reply);
};

std::string ForwardingSession::Impl::ehlo() { return client.Command("EHLO " + settings.heloName + "\r\n"); }

void ForwardingSession::Impl::open(ProtocolLogger* logger) {
    client.Configure(logger, nullptr, settings.timeoutSeconds);
    if (settings.tls != OutgoingTls::Never) client.SetTls(settings.connection, settings.tls == OutgoingTls::Implicit);
    if (!client.Connect(settings.server, settings.port, BindAddressFor(settings.connection)))
        throw ccException(CatalogueText(Text::HostUnreachable) + " (" + settings.server + ":" +
                          std::to_string(settings.port) + ")");
    const std::string greeting = client.ReadReply();
    if (replyCode(greeting) != 220) throw ccException(CatalogueText(Text::LocalServerNoAnswer, greeting));
    std::string reply = ehlo();
    const bool needsEsmtp = settings.tls == OutgoingTls::StartTls || settings.needsAuth;
    if (!IsPositiveReply(reply)) {
        // A plain server from before EHLO; it can offer neither TLS nor AUTH.
        if (needsEsmtp) throw ccException(CatalogueText(Text::HeloRefused, reply));
        reply = client.Helo(settings.heloName);
        if (replyCode(reply) != 250) throw ccException(CatalogueText(Text::HeloRefused, reply));
    }
    if (settings.tls == OutgoingTls::StartTls && !client.IsTls()) {
        if (!offers(reply, "STARTTLS"))
            throw ccException(settings.server +
                              " offers no STARTTLS; Send\\Out_SMTP_TLS 1 requires it: nothing was sent");
        const std::string answer = client.StartTls();
        if (!IsPositiveReply(answer)) throw ccException("STARTTLS refused: " + answer);
        // Everything said before the handshake is void (RFC 3207 4.2).
        reply = ehlo();
        if (!IsPositiveReply(reply)) throw ccException(CatalogueText(Text::HeloRefused, reply));
    }
    if (settings.needsAuth) signIn(reply);
}

void ForwardingSession::Impl::signIn(const std::string& ehloReply) {
    const bool byToken = settings.auth == OutgoingAuth::OAuth;
    if (!client.IsTls())
        throw ccException("Send\\Out_SMTP_needs_Auth is set but the connection to " + settings.server +
                          " is not encrypted (Send\\Out_SMTP_TLS 0): the " +
                          (byToken ? "OAuth token" : "password") + " is not sent in clear");
    if (byToken) return signInByToken(ehloReply);
    const std::string credentials = std::string(1, '\0') + settings.username + std::string(1, '\0') + settings.password;
    const std::string reply = client.Command("AUTH PLAIN " + Base64Encode(credentials) + "\r\n");
    if (replyCode(reply) != 235) throw ccException(CatalogueText(Text::AuthRefused, reply));
}

// RFC 4954 with the initial response on the AUTH line; the protocol log shows
// the token as "********" (SecretMask).
void ForwardingSession::Impl::signInByToken(const std::string& ehloReply) {
    const SaslOAuthMechanism mechanism = ChooseOAuthMechanism(authMechanisms(ehloReply));
    if (mechanism == SaslOAuthMechanism::None)
        throw ccException(settings.server + " offers neither OAUTHBEARER nor XOAUTH2 (EHLO AUTH); "
                          "Send\\Out_SMTP_Auth_Method 1 needs one of them: nothing was sent");
    const std::string response =
        SaslOAuthInitialResponse(mechanism, settings.username, accessToken, settings.server, settings.port);
    std::string reply = client.Command(std::string("AUTH ") + SaslMechanismName(mechanism) + " " + response + "\r\n");
    for (int n = 0; n < kMaxChallenges && replyCode(reply) == 334; ++n)
        reply = client.Command(SaslOAuthErrorAcknowledgement(mechanism) + "\r\n");
    if (replyCode(reply) != 235) throw ccException(CatalogueText(Text::AuthRefused, reply));
}

// Counts the attempt when the refusal is permanent, or temporary for longer
// than Max_Queue_Days, and ends the conversation.
void ForwardingSession::Impl::refused(cMessage& message, Text text, const std::string& reply) {
    const std::string why = CatalogueText(text, reply);
    message.thirdText = why;
    const bool waitedLong = settings.maxQueueDays > 0 && message.queuedSince > 0 &&
                            now() - message.queuedSince >= static_cast<std::time_t>(settings.maxQueueDays) * 86400;
    if (!IsTransientReply(reply) || waitedLong) ++message.thirdNumber;
    if (IsTransientReply(reply)) throw ccException(why);
    throw MessageRefused(why);
}

void ForwardingSession::Impl::forward(cMessage& message) {
    LogLine(CatalogueText(Text::MailFrom, message.senderAddress));
    std::string reply = client.Command("MAIL FROM:<" + message.senderAddress + ">\r\n");
    if (!IsPositiveReply(reply)) refused(message, Text::MailFromRefused, reply);
    for (const std::string& recipient : EnvelopeRecipients(message)) {
        reply = client.Command("RCPT TO:<" + recipient + ">\r\n");
        LogLine(CatalogueText(Text::ForwardedTo, recipient));
        if (!IsPositiveReply(reply)) refused(message, Text::RcptRefused, reply);
    }
    reply = client.Command("DATA\r\n");
    if (replyCode(reply) != 354) refused(message, Text::DataRefused, reply);
    // The provider may scan a large message before it answers.
    const long long size = message.GetFileSize();
    client.Socket().SetTimeout(static_cast<int>(size / 3000) + settings.finalReplySeconds);
    reply = client.SendData(message.FilePath());
    client.Socket().SetTimeout(settings.timeoutSeconds);
    // A permanent refusal of the data counts as an attempt too: left
    // uncounted, the message would be sent again every second, for ever.
    if (!IsPositiveReply(reply)) refused(message, Text::FinalReplyRefused, reply);
}

ForwardingSession::ForwardingSession(const ForwardSettings& settings, ProtocolLogger* logger, Now now)
    : settings_(settings), logger_(logger), now_(std::move(now)) {}

ForwardReport ForwardingSession::Run(const std::vector<cMessage*>& messages) {
    ForwardReport report;
    Impl session{settings_, now_, {}};
    cMessage* current = nullptr;
    try {
        // Before connecting: a slow token endpoint must not hold the
        // provider's connection open. Over a plain connection the session
        // ends before AUTH anyway, so no token is asked for.
        if (settings_.needsAuth && settings_.auth == OutgoingAuth::OAuth && settings_.tls != OutgoingTls::Never) {
            if (!settings_.accessToken) throw ccException("OAuth: no token source for the forwarding");
            const auto token = settings_.accessToken();
            if (!token) {
                // Set aside until the settings change; the refusal was logged once.
                report.failed = true;
                report.reason = "OAuth login refused";
                return report;
            }
            session.accessToken = *token;
        }
        LogLine(CatalogueText(Text::OutgoingStarting));
        session.open(logger_);
        for (cMessage* message : messages) {
            current = message;
            session.forward(*message);
            report.sent.push_back(message);
            current = nullptr;
        }
        LogLine(CatalogueText(Text::DeliveryFinished));
        session.client.Quit();
    } catch (const std::exception& e) {
        const auto* failure = dynamic_cast<const ccException*>(&e);
        report.failed = true;
        report.refusedMessage = dynamic_cast<const MessageRefused*>(&e) != nullptr;
        report.failedMessage = current;
        report.reason = failure ? failure->Text() : std::string("Unknown Error");
        const std::string text = CatalogueText(Text::DeliveryFailed) + " " + report.reason;
        LogLine(text);
        Events().Error(text);
        session.client.Quit();
    }
    return report;
}

std::vector<std::string> EnvelopeRecipients(const cMessage& message) {
    std::vector<std::string> out;
    for (const std::string& entry : message.recipients) {
        if (entry.find_first_of(" <>,;\"") == std::string::npos) {
            if (!entry.empty()) out.push_back(entry);
            continue;
        }
        for (std::string& address : ScanAddresses(entry)) out.push_back(std::move(address));
    }
    return out;
}

}  // namespace korvex
