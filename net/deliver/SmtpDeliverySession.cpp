/*
 * Runs the SMTP conversation that hands queued messages to the local mail server. Open resolves
 * the configured server, connects, reads the greeting and sends HELO. Deliver then takes one
 * message through sender choice, recipient selection, duplicate dropping, directory decisions, a
 * MAIL FROM/RCPT TO group that is sent once more with a placeholder sender after some refusals,
 * DATA and the classification of the final reply. Close logs and quits. Each result is a
 * DeliveryOutcome: kept, narrowed to deferred recipients, deleted, rerouted, moved to a subfolder,
 * or delivered. The session shares the configuration, the context's hooks and clock, the recipient
 * rules built in the constructor and one client; warning mails leave through the queueWarning
 * callback.
 */
#include "net/deliver/SmtpDeliverySession.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <filesystem>
#include <mutex>

#include "base/Strings.h"
#include "config/model/Korvex_Configuration.h"
#include "log/Catalogue.h"
#include "log/EventLog.h"
#include "log/LogWriter.h"
#include "base/ccException.h"
#include "message/header/AddressScanner.h"
#include "message/archive/Statistics.h"
#include "message/cMessage.h"
#include "net/deliver/DeliveryActions.h"
#include "net/deliver/DeliveryBadmail.h"
#include "net/deliver/DeliveryPlaceholders.h"
#include "net/deliver/DeliveryReplyRules.h"
#include "net/dns/NameService.h"
#include "net/smtp/SmtpClient.h"
#include "base/UniqueFd.h"

namespace korvex {

namespace {

// One hour. Example: an entry stored at t blocks the same recipient until t+3599; at t+3600 the
// mail is sent again.
constexpr int kDuplicateWindowSeconds = 60 * 60;

void logText(Text id) { LogLine(CatalogueText(id)); }
void logText(Text id, const std::string& arg) { LogLine(CatalogueText(id, arg.c_str())); }

// True when a socket can be bound to address (IPv4 or IPv6 text).
bool canBind(const std::string& address) {
    // Any text with a ':' is treated as IPv6; anything else must parse as IPv4.
    const bool v6 = address.find(':') != std::string::npos;
    // UniqueFd closes the socket on every return, so the probe keeps nothing bound after it
    // returns.
    UniqueFd fd(::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return false;
    // Value-initialized, so the port stays 0 and the bind tests only whether the address can be
    // used locally.
    sockaddr_storage local{};
    socklen_t length = 0;
    if (v6) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&local);
        in6->sin6_family = AF_INET6;
        // Text that does not parse as an address counts as unusable, just like a failed bind.
        if (::inet_pton(AF_INET6, address.c_str(), &in6->sin6_addr) != 1) return false;
        length = sizeof *in6;
    } else {
        auto* in = reinterpret_cast<sockaddr_in*>(&local);
        in->sin_family = AF_INET;
        if (::inet_pton(AF_INET, address.c_str(), &in->sin_addr) != 1) return false;
        length = sizeof *in;
    }
    return ::bind(fd.get(), reinterpret_cast<sockaddr*>(&local), length) == 0;
}

// Example: {"a", "b"} with ", " gives "a, b". An empty leading item leaves out empty, so the next
// item gets no separator.
std::string joined(const std::vector<std::string>& list, const char* separator) {
    std::string out;
    for (const auto& item : list) out += (out.empty() ? "" : separator) + item;
    return out;
}

}  // namespace

// Pairs the message's reroute flag with its trimmed reroute target for DecideRecipient.
AccountReroute RerouteOf(const cMessage& message) { return {message.rerouteUnknown, Trimmed(message.rerouteUnknownTo)}; }

// An identity that trims to empty becomes "NO_INFO". dropDuplicates then skips the check, while
// recordDelivery still stores entries under that key.
std::string DuplicateKey(const cMessage& message) {
    const std::string identity = Trimmed(message.messageIdentity);
    return identity.empty() ? "NO_INFO" : identity;
}

// The three lists are copied into rules_ once, so SelectRecipients works from the configuration as
// it stood when the session was made.
SmtpDeliverySession::SmtpDeliverySession(const Korvex_Configuration& config, DeliveryContext& context,
                                         std::function<void(std::unique_ptr<cMessage>)> queueWarning)
    : config_(config), context_(context), queueWarning_(std::move(queueWarning)) {
    rules_.localDomains = config.Domains;
    rules_.domainRewrites = config.Exchanged_Domains;
    rules_.unknownUserString = config.unknown_user_string;
}

// ---- connection ----

std::string SmtpDeliverySession::command(const std::string& line) { return client_.Command(line); }

std::string SmtpDeliverySession::bindAddress() {
    const std::string& wanted = config_.Internal_source_IP;
    // An empty value, "Default" or "Automatic" leaves the choice of source address to the system.
    if (wanted.empty() || wanted == "Default" || wanted == "Automatic") return {};
    if (canBind(wanted)) return wanted;
    LogLine(CatalogueText(Text::SourceAddressUnusable, wanted.c_str(), "0.0.0.0"));
    return {};
}

void SmtpDeliverySession::Open() {
    // An empty server name fails before any lookup or socket work.
    if (Trimmed(config_.SMTP_Server).empty()) throw ccException(CatalogueText(Text::NoLocalServer));
    // A name service supplied in the context replaces the system one.
    const NameService& names = context_.names ? *context_.names : SystemNameService();
    // The looked-up address is used only for the log line and to fail early; Connect below
    // resolves the name again.
    const auto address = names.LookupHost(config_.SMTP_Server);
    if (!address) throw ccException("Unknown Error during SMTP IP lookup");
    LogLine(CatalogueText(Text::DeliveryStarting, config_.SMTP_Server.c_str(), address->c_str()));

    // A timeout of 0 or less uses the line socket's default. A protocol logger in the context
    // replaces the service's own logger.
    client_.Configure(context_.protocolLogger ? context_.protocolLogger : &ServiceProtocolLogger(),
                      context_.socketClock,
                      config_.SMTP_Timeout > 0 ? static_cast<int>(config_.SMTP_Timeout)
                                               : ccLineSocket::kDefaultTimeoutSeconds);
    // Port 0 means the standard SMTP port 25.
    const unsigned port = config_.SMTP_Port > 0 ? config_.SMTP_Port : 25;
    bool connected = false;
    try {
        // By name: every address of it is tried (IPv6 and IPv4), not only the one logged above.
        connected = client_.Connect(config_.SMTP_Server, port, bindAddress());
    } catch (const ccException& e) {
        // Exceptions from Connect are wrapped with the port-blocked text plus the original text,
        // so the caller sees one kind of failure.
        throw ccException(CatalogueText(Text::LocalServerPortBlocked) + " " + e.Text());
    }
    // A Connect that returns false without throwing gets the same text with no detail.
    if (!connected) throw ccException(CatalogueText(Text::LocalServerPortBlocked));

    std::string greeting;
    try {
        greeting = client_.ReadReply();
    } catch (const ccException& e) {
        // Both a failed read and a greeting that is not positive report no answer and carry their
        // cause.
        throw ccException(CatalogueText(Text::LocalServerNoAnswer, e.Text().c_str()));
    }
    if (!IsPositiveReply(greeting)) throw ccException(CatalogueText(Text::LocalServerNoAnswer, greeting.c_str()));
    client_.AllowPipelining(config_.Pipelining);
    const std::string helo = client_.Hello(config_.HELO_Domain);
    // A refused HELO ends Open with an exception, so Deliver is never reached on a half-opened
    // session.
    if (!IsPositiveReply(helo)) throw ccException(CatalogueText(Text::HeloRefused, helo.c_str()));
}

void SmtpDeliverySession::Close() {
    logText(Text::DeliveryFinished);
    // QUIT is sent after the finish line is logged.
    client_.Quit();
}

// ---- one message ----

void SmtpDeliverySession::ReportMissingFile(const cMessage& message) {
    // The warning names the message file, with an empty reply; the log line joins the
    // delivery-failed and open-failed texts.
    composeWarning(WarningReason::MissingFile, message.fileName, {});
    LogLine(CatalogueText(Text::DeliveryFailed) + " " + CatalogueText(Text::MessageFileOpenFailed, message.fileName.c_str()));
}

DeliveryOutcome SmtpDeliverySession::Deliver(cMessage& message, bool reroutedBefore) {
    // Pending changes must reach the file before it is sent; if they cannot, this throws instead
    // of returning an outcome.
    if (!message.FlushPending()) throw ccException(CatalogueText(Text::MessageFileOpenFailed, message.fileName.c_str()));
    bool handled = false;
    DeliveryOutcome outcome = DeliveryOutcome::Kept;
    // The out-parameters carry the result when the Err3 reaction already ended this message.
    const std::string sender = envelopeSender(message, handled, outcome);
    if (handled) return outcome;

    // A message narrowed by deferred recipients owes itself to those only;
    // they were decided (directory, reroute) when they were first sent.
    const bool narrowed = !message.pendingRecipients.empty();
    // Example: a message whose first delivery deferred two of three recipients is sent to those
    // two only, with no new selection and no directory pass.
    std::vector<std::string> recipients = narrowed ? message.pendingRecipients : recipientsFor(message);
    // Selection always falls back to the postmaster, so this is empty only when the postmaster
    // setting is empty.
    if (recipients.empty()) return nowhereToGo(message);
    // Example: recipients {a, b} where a got this identity and subject 10 minutes ago leaves {b}.
    dropDuplicates(message, recipients);
    if (recipients.empty()) return DeliveryOutcome::Deleted;  // every copy was delivered before

    const std::vector<std::string> addresses = decideAddresses(message, recipients, narrowed);
    std::vector<std::string> deferred;
    const std::vector<std::string> accepted =
        sendEnvelope(message, sender, addresses, reroutedBefore, deferred, outcome);
    // An empty accepted list means the envelope already settled the message, and outcome holds
    // how.
    if (accepted.empty()) return outcome;
    return sendData(message, accepted, deferred, reroutedBefore);
}

DeliveryOutcome SmtpDeliverySession::GiveUp(cMessage& message, const std::string& reason) {
    // Logs the file, the reason and the configured day limit, then moves the message with a
    // warning whose transfer state is "1," followed by the reason.
    LogLine(FormatText("Mail %s: %s - Advanced\\Max_Queue_Days (%d) reached", message.fileName.c_str(),
                       reason.c_str(), static_cast<int>(config_.Max_Queue_Days)));
    logText(Text::MovedToBadmail);
    return moveAway(message, "badmail", "1," + reason, true, WarningReason::Undeliverable, reason);
}

// No local recipient and no postmaster: deleting it would lose the mail.
DeliveryOutcome SmtpDeliverySession::nowhereToGo(cMessage& message) {
    // No warning is composed here: with the postmaster empty, composeWarning would have nobody to
    // tell, so an Error event is written instead.
    const std::string text = FormatText("Mail %s has no local recipient and SMTP\\Postmaster is empty",
                                        message.fileName.c_str());
    LogLine(text);
    logText(Text::MovedToBadmail);
    Events().Error(text);
    return moveAway(message, "badmail", "1, no recipient", false, WarningReason::RecipientRefused, {});
}

// The envelope sender; a message without one is handled by
// React_on_Exchange_Err3 (handled set when that ends its delivery).
std::string SmtpDeliverySession::envelopeSender(cMessage& message, bool& handled, DeliveryOutcome& outcome) {
    // Only the first scanned address is used as the envelope sender.
    const auto scanned = ScanAddresses(message.senderAddress);
    std::string sender = scanned.empty() ? std::string() : scanned.front();
    if (sender.empty()) {
        logText(Text::NoSender);
        // React_on_Exchange_Err3: 0 puts in a placeholder sender, 1 deletes, 2 moves to badmail,
        // and any other value sends with the empty sender "<>".
        switch (config_.React_on_Exchange_Err3) {
            case 0: {
                sender = kNoSenderPlaceholder;
                const std::string original = Trimmed(message.GetHeaderValue("From"));
                // The previous From is kept in X-Original-From only when it had text.
                if (!original.empty()) message.SetOrAddHeader("X-Original-From", original);
                message.SetHeader("From", sender);
                logText(Text::PlaceholderSender, sender);
                break;
            }
            case 1:
                logText(Text::WillBeDeleted);
                handled = true;
                outcome = DeliveryOutcome::Deleted;
                return {};
            case 2:
                logText(Text::MovedToBadmail);
                handled = true;
                // Whether the postmaster is warned follows inform_postmaster_nosender, not the
                // badmail setting.
                outcome = moveAway(message, "badmail", "1, no sender", config_.inform_postmaster_nosender,
                                   WarningReason::NoSender, {});
                return {};
            default:
                break;  // delivered with the empty sender
        }
    }
    logText(Text::MailFrom, sender);
    return sender;
}

std::vector<std::string> SmtpDeliverySession::recipientsFor(cMessage& message) {
    // The local recipients are chosen first, before any mapping hook sees them.
    RecipientSelection selection = SelectRecipients(message, rules_, config_.Postmaster);
    // The VENTARO lists map the local recipients; the postmaster fallback is not theirs.
    if (config_.VENTARO_enable && context_.ventaroMapping && !selection.toPostmaster)
        context_.ventaroMapping(message, selection.recipients);
    // Logged after the mapping hook, so the notice about the postmaster fallback stands next to
    // the list that is really used.
    if (selection.toPostmaster) logText(Text::NoLocalRecipients);
    const std::string target = Trimmed(message.targetAddress);
    // The header is written only when missing or different, so a message whose header already
    // matches is left unchanged.
    if (!target.empty() && Trimmed(message.GetHeaderValue("X-KORVEX-TARGETADDRESS")) != target)
        message.SetOrAddHeader("X-KORVEX-TARGETADDRESS", target);
    for (const auto& recipient : selection.recipients) logText(Text::ForwardedTo, recipient);
    return selection.recipients;
}

void SmtpDeliverySession::dropDuplicates(const cMessage& message, std::vector<std::string>& recipients) {
    // Without a sent-id list there is nothing to compare against; a "NO_INFO" key would make
    // unrelated messages look alike.
    if (context_.sentIds == nullptr) return;
    const std::string key = DuplicateKey(message);
    if (key == "NO_INFO") return;
    // Read once, so every recipient is judged against the same moment.
    const std::time_t now = context_.clock();
    // erase_if removes in place and keeps the order of the recipients that remain.
    std::erase_if(recipients, [&](const std::string& recipient) {
        const bool seen = std::any_of(context_.sentIds->begin(), context_.sentIds->end(), [&](const cMessage_Sent& s) {
            // Identity, recipient, subject and age must all agree; a new subject with the same
            // identity is sent again.
            return s.messageIdentity == key && s.recipient == recipient && s.subject == message.subject &&
                   now - s.stored < kDuplicateWindowSeconds;
        });
        if (seen) LogLine(CatalogueText(Text::DuplicateDropped, key.c_str(), recipient.c_str()));
        return seen;
    });
}

// The sender and the recipients in one command group (one write when
// pipelined), a second group with the placeholder sender when the server
// refused the first sender but not by policy. Returns the recipients the
// server accepted; those it deferred (4xx) are added to deferred; when none
// was accepted, outcome says what became of the message.
std::vector<std::string> SmtpDeliverySession::sendEnvelope(cMessage& message, const std::string& sender,
                                                           const std::vector<std::string>& addresses,
                                                           bool reroutedBefore, std::vector<std::string>& deferred,
                                                           DeliveryOutcome& outcome) {
    // The first try uses the real sender.
    EnvelopeReplies replies = sendEnvelopeGroup(sender, addresses);
    if (!replies.senderAccepted) {
        if (!senderRefused(message, replies.senderReply, outcome)) return {};
        // The second group repeats every address with the malformed-sender placeholder.
        replies = sendEnvelopeGroup(kMalformedSenderPlaceholder, addresses);
        if (!replies.senderAccepted) {
            const std::string& second = replies.senderReply;
            // A 4xx to the second sender keeps the message queued.
            if (IsTransientReply(second)) {
                outcome = retryLater(second);
                return {};
            }
            // A permanent refusal of the placeholder moves the message; the warning follows
            // inform_postmaster_badmail and carries the second reply.
            logText(Text::MovedToBadmail);
            outcome = moveAway(message, "badmail", "1, no sender", config_.inform_postmaster_badmail,
                               WarningReason::NoSender, second);
            return {};
        }
    }
    return recipientsOutcome(message, replies, reroutedBefore, deferred, outcome);
}

// The replies to one MAIL FROM and its RCPT TOs, each judged as it is read.
// A refused MAIL FROM ends the group: its RCPT TOs are not sent or, when
// already pipelined, answered by the server with "no transaction" and dropped.
SmtpDeliverySession::EnvelopeReplies SmtpDeliverySession::sendEnvelopeGroup(const std::string& sender,
                                                                            const std::vector<std::string>& addresses) {
    // Each command ends in CRLF and wraps its address in angle brackets; the MAIL FROM is always
    // at index 0.
    std::vector<std::string> lines{"MAIL FROM: <" + sender + ">\r\n"};
    for (const std::string& address : addresses) lines.push_back("RCPT TO: <" + address + ">\r\n");
    EnvelopeReplies replies;
    // The callback runs once for each reply, in command order. Returning false stops the group, as
    // described above.
    client_.CommandGroup(lines, [&](size_t index, const std::string& reply) {
        // Reply index n belongs to the RCPT TO of addresses[n - 1].
        if (index > 0) return judgeRecipientReply(addresses[index - 1], reply, replies);
        replies.senderReply = reply;
        replies.senderAccepted = IsPositiveCompletion(reply);
        return replies.senderAccepted;
    });
    return replies;
}

// One RCPT TO reply; false when it refuses the sender, which ends the envelope.
bool SmtpDeliverySession::judgeRecipientReply(const std::string& address, const std::string& reply,
                                              EnvelopeReplies& replies) {
    // 251 (user not local, will forward) counts as accepted just like 250.
    if (reply.starts_with("250") || reply.starts_with("251")) {
        replies.accepted.push_back(address);
    } else if (IsTransientReply(reply)) {
        // Any 4xx, even one that reads like an unknown user: the server
        // asks to be asked again, so this recipient is still owed the mail.
        logText(Text::RcptRefused, reply);
        replies.deferred.push_back(address);
    } else if (reply.find("Sender address rejected") != std::string::npos) {
        // Kept for recipientsOutcome, which then rejects the whole message instead of this one
        // recipient.
        replies.senderRejectedReply = reply;
        return false;
    } else if (IsUnknownRecipientReply(reply)) {
        // An unknown recipient is logged with its address and is not retried; the rest of the
        // group goes on.
        LogLine(CatalogueText(Text::RecipientUnknown, address.c_str(), reply.c_str()));
    } else {
        logText(Text::RcptRefused, reply);
    }
    return true;
}

// The first MAIL FROM was refused: true when a second one with the
// placeholder sender is due, else outcome says what became of the message.
bool SmtpDeliverySession::senderRefused(cMessage& message, const std::string& reply, DeliveryOutcome& outcome) {
    logText(Text::MailFromRefused, reply);
    // A 4xx sender refusal keeps the message for the next cycle with no second try.
    if (IsTransientReply(reply)) {
        outcome = retryLater(reply);
        return false;
    }
    if (IsSenderPolicyRefusal(reply)) {
        // A policy refusal goes to badmail with no warning and no placeholder try.
        outcome = moveAway(message, "badmail", "1," + reply, false, WarningReason::NoSender, reply);
        return false;
    }
    return true;
}

// The directory reactions for every recipient, before the envelope goes
// out: a pipelined envelope needs all its addresses at once.
std::vector<std::string> SmtpDeliverySession::decideAddresses(cMessage& message,
                                                              const std::vector<std::string>& recipients,
                                                              bool decided) {
    // Example: "a@x" and "b@x" both rerouted to "pm@x" give one RCPT TO for "pm@x".
    std::vector<std::string> addresses;
    for (const std::string& recipient : recipients) {
        bool drop = false;
        // Narrowed recipients were decided in an earlier cycle and are used as they stand.
        const std::string address = decided ? recipient : decideAddress(message, recipient, drop);
        // Dropped, empty and repeated addresses are all left out.
        if (drop || address.empty() || std::find(addresses.begin(), addresses.end(), address) != addresses.end())
            continue;
        addresses.push_back(address);
    }
    return addresses;
}

// The address a recipient is delivered to after the directory reactions;
// drop set when it is left out.
std::string SmtpDeliverySession::decideAddress(cMessage& message, const std::string& recipient, bool& drop) {
    drop = false;
    // With neither hook nor directory, every recipient goes out unchanged.
    if (!context_.mailboxReaction && !context_.directory) return recipient;
    // A mailbox-reaction hook in the context takes precedence over the directory.
    const RecipientDecision decision =
        context_.mailboxReaction ? context_.mailboxReaction(message, recipient)
                                 : DecideRecipient(message, recipient, RerouteOf(message),
                                                   MailboxReactionSettings::From(config_), *context_.directory);
    // The decision's address can be empty even when the action is not Drop; decideAddresses skips
    // it either way.
    drop = decision.action == RecipientDecision::Action::Drop;
    return decision.address;
}

// What the recipients' replies make of the message: the accepted ones (the
// deferred ones added to deferred), or none with outcome set.
std::vector<std::string> SmtpDeliverySession::recipientsOutcome(cMessage& message, EnvelopeReplies& replies,
                                                                bool reroutedBefore,
                                                                std::vector<std::string>& deferred,
                                                                DeliveryOutcome& outcome) {
    // A "Sender address rejected" in any RCPT reply overrides the accepted recipients: the open
    // transaction is reset and Err2 decides.
    if (!replies.senderRejectedReply.empty()) {
        logText(Text::SenderRefusedDropped);
        command("RSET\r\n");
        outcome = applyReaction(message, config_.React_on_Exchange_Err2, WarningReason::SpamPolicy,
                                replies.senderRejectedReply, reroutedBefore);
        return {};
    }
    // Deferred addresses from the envelope are appended to what the caller already holds.
    deferred.insert(deferred.end(), replies.deferred.begin(), replies.deferred.end());
    // At least one acceptance goes on to DATA with the transaction still open, so no RSET is sent
    // here.
    if (!replies.accepted.empty()) return replies.accepted;
    // RSET clears the half-built transaction before the next message uses the connection.
    command("RSET\r\n");
    if (!deferred.empty()) {
        // The refused ones are given up as before; the deferred ones wait.
        message.pendingRecipients = deferred;
        logText(Text::RetryNextCycle);
        outcome = DeliveryOutcome::Narrowed;
        return {};
    }
    logText(Text::NoRecipientAccepted);
    // Nobody accepted and nobody deferred: Err1 decides, without a server reply text.
    outcome = applyReaction(message, config_.React_on_Exchange_Err1, WarningReason::RecipientRefused, {},
                            reroutedBefore);
    return {};
}

// A 4xx: the message stays queued as it is.
DeliveryOutcome SmtpDeliverySession::retryLater(const std::string&) {
    // The reply is not used; only the log line and Kept result.
    logText(Text::RetryNextCycle);
    return DeliveryOutcome::Kept;
}

// A refusal no rule knows: kept for a few more tries, then badmail; the pass
// goes on with the next message either way.
DeliveryOutcome SmtpDeliverySession::oddRefusal(cMessage& message, const std::string& reply) {
    // The counter lives on the message, so it grows across attempts for as long as the message is
    // kept.
    ++message.oddRefusals;
    // Below the limit the message stays queued and the pass goes on with the next message.
    if (message.oddRefusals < kOddRefusalLimit) {
        logText(Text::RetryNextCycle);
        return DeliveryOutcome::Kept;
    }
    LogLine(FormatText("Mail %s refused %d times with replies no rule knows", message.fileName.c_str(),
                       static_cast<int>(message.oddRefusals)));
    logText(Text::MovedToBadmail);
    // At the limit the message moves to badmail with a warning that carries the last reply.
    return moveAway(message, "badmail", "1," + reply, true, WarningReason::Undeliverable, reply);
}

DeliveryOutcome SmtpDeliverySession::sendData(cMessage& message, const std::vector<std::string>& accepted,
                                              const std::vector<std::string>& deferred, bool reroutedBefore) {
    // Only 354 allows the data to follow; anything else resets the transaction first.
    const std::string go = command("DATA\r\n");
    if (!go.starts_with("354")) {
        logText(Text::DataRefused, go);
        command("RSET\r\n");
        // A permanent DATA refusal is treated as a refusal no rule knows, like an unknown final
        // reply.
        return IsTransientReply(go) ? retryLater(go) : oddRefusal(message, go);
    }
    // A writer on another thread finishes its last append before the file is read.
    { std::lock_guard<std::recursive_mutex> waitForWriters(MessageAppendLock()); }
    // The empty scoped lock above is released at once and only makes this thread wait for a
    // current holder; on a recursive mutex the thread that already holds it does not block.
    const std::string reply = client_.SendData(message.FilePath());
    switch (ClassifyFinalReply(reply)) {
        case FinalReplyClass::Delivered:
            // Statistics and sent ids cover only the accepted recipients.
            recordDelivery(message, accepted);
            if (deferred.empty()) return DeliveryOutcome::Delivered;
            // Delivered to some while others deferred: the message stays queued for the deferred
            // ones only.
            message.pendingRecipients = deferred;
            logText(Text::RetryNextCycle);
            return DeliveryOutcome::Narrowed;
        case FinalReplyClass::TooLarge:
            // Too large always warns, whatever the inform settings, and uses transfer state "2,"
            // instead of "1,".
            return moveAway(message, "toolarge", "2," + reply, true, WarningReason::TooLarge, reply);
        case FinalReplyClass::Loop:
            logText(Text::FinalReplyRefused, reply);
            return moveAway(message, "badmail", "1," + reply, config_.inform_postmaster_badmail,
                            WarningReason::Loop, reply);
        case FinalReplyClass::SpamPolicy:
            logText(Text::FinalReplyRefused, reply);
            return applyReaction(message, config_.React_on_Exchange_Err2, WarningReason::SpamPolicy, reply,
                                 reroutedBefore);
        case FinalReplyClass::Temporary:
            logText(Text::FinalReplyRefused, reply);
            logText(Text::RetryNextCycle);
            // A known temporary reply is kept without counting as an odd refusal.
            return DeliveryOutcome::Kept;
        case FinalReplyClass::RefusedWhole:
            logText(Text::FinalReplyRefused, reply);
            // A message refused as a whole goes through the same Err2 reaction as spam but with a
            // different warning reason.
            return applyReaction(message, config_.React_on_Exchange_Err2, WarningReason::JudgedSpam, reply,
                                 reroutedBefore);
        case FinalReplyClass::SenderRefused:
            logText(Text::SenderRefusedDropped);
            // Deleted without a warning or a badmail copy.
            return DeliveryOutcome::Deleted;
        case FinalReplyClass::UserUnknown:
            logText(Text::FinalReplyRefused, reply);
            return applyReaction(message, config_.React_on_Exchange_Err1, WarningReason::RecipientRefused, reply,
                                 reroutedBefore);
        case FinalReplyClass::Failure:
            logText(Text::FinalReplyRefused, reply);
            // No rule matched: a 4xx waits, anything else adds to the odd-refusal count.
            return IsTransientReply(reply) ? retryLater(reply) : oddRefusal(message, reply);
    }
    // Reached only for a value outside the enumerators.
    return DeliveryOutcome::Kept;
}

void SmtpDeliverySession::recordDelivery(const cMessage& message, const std::vector<std::string>& accepted) {
    // A writer in the context replaces the default statistics file writer; both receive the
    // accepted list joined with ", ".
    if (context_.writeStatistics)
        context_.writeStatistics(message, joined(accepted, ", "));
    else
        WriteStatistics(message, joined(accepted, ", "), context_.programFolder, context_.clock());
    // One entry per accepted recipient, under the same key that dropDuplicates searches for.
    if (context_.sentIds == nullptr) return;
    const std::string key = DuplicateKey(message);
    for (const auto& recipient : accepted)
        context_.sentIds->push_back({key, context_.clock(), recipient, message.subject});
}

// ---- reactions ----

DeliveryOutcome SmtpDeliverySession::applyReaction(cMessage& message, uint32_t reactValue, WarningReason reason,
                                                   const std::string& reply, bool reroutedBefore) {
    // ActionFor turns the configured number into an effect and the text to log.
    const RefusalAction action = ActionFor(reactValue);
    // The reroute target is the message's own target if it has one, otherwise the postmaster,
    // trimmed.
    const std::string rerouteTo = Trimmed(message.rerouteUnknownTo.empty() ? config_.Postmaster : message.rerouteUnknownTo);
    switch (action.effect) {
        case RefusalEffect::KeepQueued:
            if (action.logText) logText(*action.logText);
            return DeliveryOutcome::Kept;
        case RefusalEffect::Delete:
            logText(*action.logText);
            return DeliveryOutcome::Deleted;
        case RefusalEffect::Badmail:
            logText(*action.logText);
            return moveAway(message, "badmail", "1," + reply, config_.inform_postmaster_badmail, reason, reply);
        case RefusalEffect::Reroute:
            // A message refused again after its reroute (or with nowhere to
            // go) waits for the next cycle instead of circling in this one.
            if (reroutedBefore || rerouteTo.empty()) {
                logText(Text::RetryNextCycle);
                return DeliveryOutcome::Kept;
            }
            logText(*action.logText, rerouteTo);
            // Turning off use headers makes the next selection take targetAddress, so a Rerouted
            // message goes only to the new target.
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
    // Returns the moved file's name, which the log line and the warning quote.
    const std::string moved = MoveToFolderAsEml(message, context_.programFolder, subfolder, options);
    if (reason == WarningReason::TooLarge) LogLine(CatalogueText(Text::TooLargeMoved, moved.c_str()));
    // composedHere marks a warning mail made by this session.
    if (notify && message.composedHere) {
        // A refused warning about a refused warning would never end.
        LogLine(FormatText("Warning mail %s not delivered: moved to %s without a further warning", message.fileName.c_str(),
                           moved.c_str()));
    } else if (notify) {
        // The warning names the moved file, not the queue file.
        composeWarning(reason, moved, reply);
    }
    return DeliveryOutcome::Moved;
}

void SmtpDeliverySession::composeWarning(WarningReason reason, const std::string& fileName,
                                         const std::string& reply) {
    // An empty postmaster means no warning is built and nothing is queued.
    if (Trimmed(config_.Postmaster).empty()) return;  // nobody to tell
    WarningMailInput input;
    input.postmaster = Trimmed(config_.Postmaster);
    // A host name in the context replaces the local one in the warning.
    input.hostName = context_.hostName.empty() ? LocalHostName() : context_.hostName;
    input.fileName = fileName;
    input.serverReply = reply;
    input.now = context_.clock();
    // The new warning message is handed over by unique_ptr; the queue side then owns it and
    // delivers it in a later pass.
    queueWarning_(NewWarningMessage(WarningText(reason, input), input, context_.programFolder, context_.namer));
}

}  // namespace korvex
