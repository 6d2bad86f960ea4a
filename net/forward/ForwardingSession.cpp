#include "net/forward/ForwardingSession.h"

#include "base/Base64.h"
#include "base/Strings.h"
#include "base/ccException.h"
#include "log/Catalogue.h"
#include "log/EventLog.h"
#include "log/LogWriter.h"
#include "message/cMessage.h"
#include "message/header/AddressScanner.h"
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

}  // namespace

struct ForwardingSession::Impl {
    const ForwardSettings& settings;
    ForwardingSession::Now now;
    SmtpClient client;

    void open(ProtocolLogger* logger);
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
    if (!settings.needsAuth) return;
    if (!client.IsTls())
        throw ccException("Send\\Out_SMTP_needs_Auth is set but the connection to " + settings.server +
                          " is not encrypted (Send\\Out_SMTP_TLS 0): the password is not sent in clear");
    const std::string credentials = std::string(1, '\0') + settings.username + std::string(1, '\0') + settings.password;
    reply = client.Command("AUTH PLAIN " + Base64Encode(credentials) + "\r\n");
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
    LogLine(CatalogueText(Text::OutgoingStarting));
    cMessage* current = nullptr;
    try {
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
