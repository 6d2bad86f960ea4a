/*
 * Delivers queued messages to the one configured SMTP server over a single connection. Open
 * resolves the host, connects, checks the greeting and sends HELO. Deliver then runs MAIL FROM,
 * RCPT TO and DATA for each message, and Close sends QUIT. Each refusal becomes an outcome chosen
 * by the configured reaction values through applyReaction and moveAway: kept, deleted, moved to a
 * subfolder or rerouted. A warning message for the postmaster may be handed to queueWarning_.
 * Successful deliveries are written to the statistics and to the sent-ids list. dropDuplicates
 * consults that list, so the same copy is not sent to the same recipient twice within an hour.
 */
#include "net/SmtpDeliverySession.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <filesystem>
#include <mutex>

#include "config/Korvex_Configuration.h"
#include "log/Catalogue.h"
#include "log/LogWriter.h"
#include "log/ccException.h"
#include "message/AddressScanner.h"
#include "message/Statistics.h"
#include "message/cMessage.h"
#include "net/DeliveryActions.h"
#include "net/DeliveryBadmail.h"
#include "net/DeliveryPlaceholders.h"
#include "net/DeliveryReplyRules.h"
#include "net/NameService.h"
#include "net/SendMessageData.h"
#include "net/UniqueFd.h"

namespace korvex {

namespace {

// dropDuplicates counts a sent entry only while the current time minus its stored time is under
// 3600 seconds.
constexpr int kDuplicateWindowSeconds = 60 * 60;

std::string trimmed(std::string text) {
    const char* blanks = " \t\r\n";
    const size_t begin = text.find_first_not_of(blanks);
    if (begin == std::string::npos) return {};
    // Blanks are cut at both ends only: "  a b \r\n" gives "a b". A text made only of blanks gives
    // an empty string.
    return text.substr(begin, text.find_last_not_of(blanks) - begin + 1);
}

bool startsWith(const std::string& text, std::string_view prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

void logText(int id) { LogLine(MessageText(id)); }
void logText(int id, const std::string& arg) { LogLine(MessageText(id, arg.c_str())); }

// True when a socket can be bound to address (IPv4 or IPv6 text).
bool canBind(const std::string& address) {
    const bool v6 = address.find(':') != std::string::npos;
    UniqueFd fd(::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return false;
    sockaddr_storage local{};
    socklen_t length = 0;
    if (v6) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&local);
        in6->sin6_family = AF_INET6;
        if (::inet_pton(AF_INET6, address.c_str(), &in6->sin6_addr) != 1) return false;
        length = sizeof *in6;
    } else {
        auto* in = reinterpret_cast<sockaddr_in*>(&local);
        in->sin_family = AF_INET;
        if (::inet_pton(AF_INET, address.c_str(), &in->sin_addr) != 1) return false;
        length = sizeof *in;
    }
    // The port stays 0 from the zeroed storage. The bind only tests whether the address can serve
    // as the local source, and the socket is dropped on return.
    return ::bind(fd.get(), reinterpret_cast<sockaddr*>(&local), length) == 0;
}

std::string joined(const std::vector<std::string>& list, const char* separator) {
    std::string out;
    // The separator goes only between items: {"a","b"} joined with ", " gives "a, b".
    for (const auto& item : list) out += (out.empty() ? "" : separator) + item;
    return out;
}

}  // namespace

AccountReroute RerouteOf(const cMessage& message) { return {message.secondFlag, trimmed(message.secondText)}; }

std::string DuplicateKey(const cMessage& message) {
    const std::string identity = trimmed(message.messageIdentity);
    // NO_INFO is also the key that dropDuplicates skips, so a message without an identity is never
    // filtered as a duplicate.
    return identity.empty() ? "NO_INFO" : identity;
}

SmtpDeliverySession::SmtpDeliverySession(const Korvex_Configuration& config, DeliveryContext& context,
                                         std::function<void(std::unique_ptr<cMessage>)> queueWarning)
    : config_(config), context_(context), queueWarning_(std::move(queueWarning)) {
    // The recipient rules are copied from the configuration once, so a later change to the
    // configuration does not reach this session.
    rules_.localDomains = config.Domains;
    rules_.domainRewrites = config.Exchanged_Domains;
    rules_.unknownUserString = config.unknown_user_string;
}

// ---- connection ----

std::string SmtpDeliverySession::readReply() {
    // Multi-line replies ("250-...") are read whole; the first line decides
    // the code, the patterns may stand in any line.
    std::string reply;
    for (;;) {
        // Lines are gathered until one has no '-' as its fourth character. For example, "250-a"
        // then "250 b" gives "250-a\r\n250 b".
        std::string line = socket_.ReadReply();
        // An empty read means the connection ended in the middle of a reply.
        if (line.empty()) throw ccException(MessageText(99));
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        reply += (reply.empty() ? "" : "\r\n") + line;
        if (line.size() < 4 || line[3] != '-') return reply;
    }
}

std::string SmtpDeliverySession::command(const std::string& line) {
    socket_.SendLine(line);
    return readReply();
}

std::string SmtpDeliverySession::bindAddress() {
    const std::string& wanted = config_.Internal_source_IP;
    // An empty value or either keyword leaves the choice of source address to the system.
    if (wanted.empty() || wanted == "Default" || wanted == "Automatic") return {};
    // An address that cannot be bound is logged and the default is used instead, so the connection
    // still goes out.
    if (canBind(wanted)) return wanted;
    LogLine(MessageText(233, wanted.c_str(), "0.0.0.0"));
    return {};
}

void SmtpDeliverySession::Open() {
    if (trimmed(config_.SMTP_Server).empty()) throw ccException(MessageText(49));
    // An injected name service takes the place of the system one.
    const NameService& names = context_.names ? *context_.names : SystemNameService();
    const auto address = names.LookupHost(config_.SMTP_Server);
    if (!address) throw ccException("Unknown Error during SMTP IP lookup");
    LogLine(MessageText(234, config_.SMTP_Server.c_str(), address->c_str()));

    socket_.SetLogger(context_.protocolLogger ? context_.protocolLogger : &ServiceProtocolLogger());
    if (context_.socketClock) socket_.SetClock(context_.socketClock);
    // A timeout of 0 or less falls back to the socket default. In the same way, a port of 0 falls
    // back to 25 below.
    socket_.SetTimeout(config_.SMTP_Timeout > 0 ? static_cast<int>(config_.SMTP_Timeout)
                                                 : ccLineSocket::kDefaultTimeoutSeconds);
    socket_.Create(0, SOCK_STREAM, ccAbstractSocket::kAllEvents, bindAddress());
    const unsigned port = config_.SMTP_Port > 0 ? config_.SMTP_Port : 25;
    bool connected = false;
    try {
        // A connect that throws and a connect that returns false both end with text 237. The
        // thrown error's text is kept when there is one.
        connected = socket_.Connect(*address, port);
    } catch (const ccException& e) {
        throw ccException(MessageText(237) + " " + e.Text());
    }
    if (!connected) throw ccException(MessageText(237));

    std::string greeting;
    try {
        greeting = readReply();
    } catch (const ccException& e) {
        throw ccException(MessageText(50, e.Text().c_str()));
    }
    // Only the first character is checked, so any 2xx greeting or HELO reply is accepted.
    if (!startsWith(greeting, "2")) throw ccException(MessageText(50, greeting.c_str()));
    const std::string helo = command("HELO " + config_.HELO_Domain + "\r\n");
    if (!startsWith(helo, "2")) throw ccException(MessageText(51, helo.c_str()));
}

void SmtpDeliverySession::Close() {
    logText(60);
    try {
        // QUIT is sent only on a live connection. Its reply, or a failure, does not change how the
        // session ends.
        if (socket_.IsConnected() && !socket_.IsClosed()) command("QUIT\r\n");
    } catch (const std::exception&) {
        // The server may close first; the session is over either way.
    }
    socket_.Close();
}

// ---- one message ----

void SmtpDeliverySession::ReportMissingFile(const cMessage& message) {
    composeWarning(WarningReason::MissingFile, message.fileName, {});
    LogLine(MessageText(61) + " " + MessageText(207, message.fileName.c_str()));
}

DeliveryOutcome SmtpDeliverySession::Deliver(cMessage& message, bool reroutedBefore) {
    // Pending writes to the message file must be flushed before it is sent. If that fails, an
    // error is thrown before any command goes out.
    if (!message.FlushPending()) throw ccException(MessageText(207, message.fileName.c_str()));
    bool handled = false;
    DeliveryOutcome outcome = DeliveryOutcome::Kept;
    // When handled is set, the missing-sender reaction has already decided the message and no SMTP
    // command is sent for it.
    const std::string sender = envelopeSender(message, handled, outcome);
    if (handled) return outcome;

    std::vector<std::string> recipients = recipientsFor(message);
    dropDuplicates(message, recipients);
    // When every recipient has already received this copy, nothing is sent and the message is
    // reported as deleted.
    if (recipients.empty()) return DeliveryOutcome::Deleted;

    if (!sendMailFrom(message, sender, outcome)) return outcome;
    const std::vector<std::string> accepted = sendRecipients(message, recipients, reroutedBefore, outcome);
    // sendRecipients has already set outcome when no recipient was accepted.
    if (accepted.empty()) return outcome;
    return sendData(message, accepted, reroutedBefore);
}

// The envelope sender; a message without one is handled by
// React_on_Exchange_Err3 (handled set when that ends its delivery).
std::string SmtpDeliverySession::envelopeSender(cMessage& message, bool& handled, DeliveryOutcome& outcome) {
    const auto scanned = ScanAddresses(message.senderAddress);
    std::string sender = scanned.empty() ? std::string() : scanned.front();
    if (sender.empty()) {
        logText(255);
        // The values work as follows. 0 puts in a placeholder sender and rewrites From, keeping
        // the old From in X-Original-From. 1 deletes the message. 2 moves it to badmail. Any other
        // value goes on with the empty sender.
        switch (config_.React_on_Exchange_Err3) {
            case 0: {
                sender = kNoSenderPlaceholder;
                const std::string original = trimmed(message.GetHeaderValue("From"));
                if (!original.empty()) message.SetOrAddHeader("X-Original-From", original);
                message.SetHeader("From", sender);
                logText(254, sender);
                break;
            }
            case 1:
                logText(249);
                handled = true;
                outcome = DeliveryOutcome::Deleted;
                return {};
            case 2:
                logText(250);
                handled = true;
                outcome = moveAway(message, "badmail", "1, no sender", config_.inform_postmaster_nosender,
                                   WarningReason::NoSender, {});
                return {};
            default:
                break;  // delivered with the empty sender
        }
    }
    logText(52, sender);
    return sender;
}

std::vector<std::string> SmtpDeliverySession::recipientsFor(cMessage& message) {
    RecipientSelection selection = SelectRecipients(message, rules_, config_.Postmaster);
    // The VENTARO lists map the local recipients; the postmaster fallback is not theirs.
    if (config_.VENTARO_enable && context_.ventaroMapping && !selection.toPostmaster)
        context_.ventaroMapping(message, selection.recipients);
    if (selection.toPostmaster) logText(54);
    const std::string target = trimmed(message.targetAddress);
    // The header is written only when its trimmed value differs, so a message that already carries
    // the same target is left as it is.
    if (!target.empty() && trimmed(message.GetHeaderValue("X-KORVEX-TARGETADDRESS")) != target)
        message.SetOrAddHeader("X-KORVEX-TARGETADDRESS", target);
    for (const auto& recipient : selection.recipients) logText(56, recipient);
    return selection.recipients;
}

void SmtpDeliverySession::dropDuplicates(const cMessage& message, std::vector<std::string>& recipients) {
    if (context_.sentIds == nullptr) return;
    const std::string key = DuplicateKey(message);
    if (key == "NO_INFO") return;
    const std::time_t now = context_.clock();
    // A recipient is dropped when any entry matches the identity, recipient and subject exactly
    // and is younger than the window. An entry stored 3599 s ago matches; one stored 3600 s ago
    // does not.
    std::erase_if(recipients, [&](const std::string& recipient) {
        const bool seen = std::any_of(context_.sentIds->begin(), context_.sentIds->end(), [&](const cMessage_Sent& s) {
            return s.messageIdentity == key && s.recipient == recipient && s.subject == message.subject &&
                   now - s.stored < kDuplicateWindowSeconds;
        });
        if (seen) LogLine(MessageText(72, key.c_str(), recipient.c_str()));
        return seen;
    });
}

// False when the sender was refused for good (outcome set).
bool SmtpDeliverySession::sendMailFrom(cMessage& message, const std::string& sender, DeliveryOutcome& outcome) {
    // A sender-policy refusal goes straight to badmail. Any other refusal is retried once with a
    // placeholder sender before the message is moved.
    const std::string reply = command("MAIL FROM: <" + sender + ">\r\n");
    if (IsPositiveCompletion(reply)) return true;
    logText(55, reply);
    if (IsSenderPolicyRefusal(reply)) {
        outcome = moveAway(message, "badmail", "1," + reply, false, WarningReason::NoSender, reply);
        return false;
    }
    const std::string second = command(std::string("MAIL FROM: <") + kMalformedSenderPlaceholder + ">\r\n");
    if (IsPositiveCompletion(second)) return true;
    logText(250);
    outcome = moveAway(message, "badmail", "1, no sender", config_.inform_postmaster_badmail,
                       WarningReason::NoSender, second);
    return false;
}

std::vector<std::string> SmtpDeliverySession::sendRecipients(cMessage& message,
                                                             const std::vector<std::string>& recipients,
                                                             bool reroutedBefore, DeliveryOutcome& outcome) {
    std::vector<std::string> accepted;
    std::vector<std::string> sent;
    for (const std::string& recipient : recipients) {
        std::string address = recipient;
        // When mailboxReaction is set, it takes the place of the directory decision. Without
        // either, the recipient is used as it stands.
        if (context_.mailboxReaction || context_.directory) {
            const RecipientDecision decision =
                context_.mailboxReaction
                    ? context_.mailboxReaction(message, recipient)
                    : DecideRecipient(message, recipient, RerouteOf(message), MailboxReactionSettings::From(config_),
                                      *context_.directory);
            if (decision.action == RecipientDecision::Action::Drop) continue;
            address = decision.address;
        }
        // An address produced twice by the mapping gets only one RCPT TO. An empty address is
        // skipped.
        if (address.empty() || std::find(sent.begin(), sent.end(), address) != sent.end()) continue;
        sent.push_back(address);
        const std::string reply = command("RCPT TO: <" + address + ">\r\n");
        // Only 250 and 251 count as accepted. Any other reply, apart from a sender rejection, just
        // skips that recipient after logging it.
        if (startsWith(reply, "250") || startsWith(reply, "251")) {
            accepted.push_back(address);
        } else if (reply.find("Sender address rejected") != std::string::npos) {
            logText(98);
            command("RSET\r\n");
            outcome = applyReaction(message, config_.React_on_Exchange_Err2, WarningReason::SpamPolicy, reply,
                                    reroutedBefore);
            return {};
        } else if (IsUnknownRecipientReply(reply)) {
            LogLine(MessageText(252, address.c_str(), reply.c_str()));
        } else {
            logText(57, reply);
        }
    }
    // When every recipient was refused, the transaction is reset and the recipient-refused
    // reaction sets outcome.
    if (accepted.empty()) {
        logText(242);
        command("RSET\r\n");
        outcome = applyReaction(message, config_.React_on_Exchange_Err1, WarningReason::RecipientRefused, {},
                                reroutedBefore);
    }
    return accepted;
}

DeliveryOutcome SmtpDeliverySession::sendData(cMessage& message, const std::vector<std::string>& accepted,
                                              bool reroutedBefore) {
    const std::string go = command("DATA\r\n");
    // Any reply other than 354 throws, which ends this message's delivery with an error for the
    // caller.
    if (!startsWith(go, "354")) throw ccException(MessageText(58, go.c_str()));
    // A writer on another thread finishes its last append before the file is read.
    { std::lock_guard<std::recursive_mutex> waitForWriters(MessageAppendLock()); }
    SendMessageData(socket_, message.FilePath());
    const std::string reply = readReply();
    // Temporary keeps the message without a reaction, and SenderRefused deletes it. Only Failure
    // falls through to the throw below.
    switch (ClassifyFinalReply(reply)) {
        case FinalReplyClass::Delivered:
            recordDelivery(message, accepted);
            return DeliveryOutcome::Delivered;
        case FinalReplyClass::TooLarge:
            // A message that is too large always notifies the postmaster, whatever the badmail
            // notification setting says.
            return moveAway(message, "toolarge", "2," + reply, true, WarningReason::TooLarge, reply);
        case FinalReplyClass::Loop:
            logText(59, reply);
            return moveAway(message, "badmail", "1," + reply, config_.inform_postmaster_badmail,
                            WarningReason::Loop, reply);
        case FinalReplyClass::SpamPolicy:
            logText(59, reply);
            return applyReaction(message, config_.React_on_Exchange_Err2, WarningReason::SpamPolicy, reply,
                                 reroutedBefore);
        case FinalReplyClass::Temporary:
            logText(59, reply);
            logText(248);
            return DeliveryOutcome::Kept;
        case FinalReplyClass::RefusedWhole:
            logText(59, reply);
            return applyReaction(message, config_.React_on_Exchange_Err2, WarningReason::JudgedSpam, reply,
                                 reroutedBefore);
        case FinalReplyClass::SenderRefused:
            logText(98);
            return DeliveryOutcome::Deleted;
        case FinalReplyClass::UserUnknown:
            logText(59, reply);
            return applyReaction(message, config_.React_on_Exchange_Err1, WarningReason::RecipientRefused, reply,
                                 reroutedBefore);
        case FinalReplyClass::Failure:
            break;
    }
    throw ccException(MessageText(59, reply.c_str()));
}

void SmtpDeliverySession::recordDelivery(const cMessage& message, const std::vector<std::string>& accepted) {
    // An injected statistics writer takes the place of the one that writes to the program folder.
    if (context_.writeStatistics)
        context_.writeStatistics(message, joined(accepted, ", "));
    else
        WriteStatistics(message, joined(accepted, ", "), context_.programFolder, context_.clock());
    if (context_.sentIds == nullptr) return;
    const std::string key = DuplicateKey(message);
    // Each accepted recipient gets its own entry under the same key and time of delivery. An entry
    // with the NO_INFO key is stored too, but dropDuplicates never matches it.
    for (const auto& recipient : accepted)
        context_.sentIds->push_back({key, context_.clock(), recipient, message.subject});
}

// ---- reactions ----

DeliveryOutcome SmtpDeliverySession::applyReaction(cMessage& message, uint32_t reactValue, WarningReason reason,
                                                   const std::string& reply, bool reroutedBefore) {
    // A value past the table gives KeepQueued with text 0, which is not logged. For example, 7
    // keeps the message quietly.
    const RefusalAction action = ActionFor(reactValue);
    // The message's own reroute target is used when set; otherwise the postmaster is used.
    const std::string rerouteTo = trimmed(message.secondText.empty() ? config_.Postmaster : message.secondText);
    switch (action.effect) {
        case RefusalEffect::KeepQueued:
            if (action.logText != 0) logText(action.logText);
            return DeliveryOutcome::Kept;
        case RefusalEffect::Delete:
            logText(action.logText);
            return DeliveryOutcome::Deleted;
        case RefusalEffect::Badmail:
            logText(action.logText);
            return moveAway(message, "badmail", "1," + reply, config_.inform_postmaster_badmail, reason, reply);
        case RefusalEffect::Reroute:
            // A message refused again after its reroute (or with nowhere to
            // go) waits for the next cycle instead of circling in this one.
            if (reroutedBefore || rerouteTo.empty()) {
                logText(248);
                return DeliveryOutcome::Kept;
            }
            logText(action.logText, rerouteTo);
            // Turning off useHeaders and setting targetAddress sends the next attempt to rerouteTo
            // alone. The header keeps the file in step with targetAddress.
            message.useHeaders = false;
            message.targetAddress = rerouteTo;
            message.SetOrAddHeader("X-KORVEX-TARGETADDRESS", rerouteTo);
            return DeliveryOutcome::Rerouted;
    }
    return DeliveryOutcome::Kept;
}

DeliveryOutcome SmtpDeliverySession::moveAway(cMessage& message, const char* subfolder,
                                              const std::string& transferState, bool notify, WarningReason reason,
                                              const std::string& reply) {
    BadmailOptions options;
    options.ventaro = config_.VENTARO_enable;
    options.exportCopy = config_.VENTARO_enable_Export;
    options.transferState = transferState;
    // The transfer state goes with the moved copy. Callers here start it with "1," for badmail and
    // "2," for too large.
    const std::string moved = MoveToFolderAsEml(message, context_.programFolder, subfolder, options);
    if (reason == WarningReason::TooLarge) LogLine(MessageText(105, moved.c_str()));
    if (notify) composeWarning(reason, moved, reply);
    return DeliveryOutcome::Moved;
}

void SmtpDeliverySession::composeWarning(WarningReason reason, const std::string& fileName,
                                         const std::string& reply) {
    // Without a postmaster address no warning is built at all, including the one for a missing
    // file.
    if (trimmed(config_.Postmaster).empty()) return;  // nobody to tell
    WarningMailInput input;
    input.postmaster = trimmed(config_.Postmaster);
    // An injected host name takes the place of the local host name.
    input.hostName = context_.hostName.empty() ? LocalHostName() : context_.hostName;
    input.fileName = fileName;
    input.serverReply = reply;
    input.now = context_.clock();
    // The warning is built as a new message and handed to queueWarning_. This session does not
    // send it itself.
    queueWarning_(NewWarningMessage(WarningText(reason, input), input, context_.programFolder, context_.namer));
}

}  // namespace korvex
