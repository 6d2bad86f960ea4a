#include "net/relay/ccSMTP_Server_Socket.h"

#include <sys/stat.h>

#include "base/ccException.h"
#include "log/Catalogue.h"
#include "log/LogWriter.h"
#include "message/cMessage.h"
#include "net/relay/RelayCommand.h"
#include "net/relay/RelayMessageData.h"
#include "net/relay/RelayServer.h"
#include "net/socket/LineBuffer.h"

namespace korvex {

struct ccSMTP_Server_Socket::CommandRule {
    std::string_view verb;
    void (ccSMTP_Server_Socket::*handler)(const std::string& argument);
};

// Everything not listed (VRFY, EXPN, TURN, STARTTLS, AUTH, BDAT, ...) is
// answered as unknown.
const ccSMTP_Server_Socket::CommandRule ccSMTP_Server_Socket::kCommands[] = {
    {"HELO", &ccSMTP_Server_Socket::onHelo}, {"EHLO", &ccSMTP_Server_Socket::onEhlo},
    {"MAIL", &ccSMTP_Server_Socket::onMail}, {"RCPT", &ccSMTP_Server_Socket::onRcpt},
    {"DATA", &ccSMTP_Server_Socket::onData}, {"RSET", &ccSMTP_Server_Socket::onRset},
    {"NOOP", &ccSMTP_Server_Socket::onNoop}, {"QUIT", &ccSMTP_Server_Socket::onQuit},
};

namespace {
constexpr const char* kOk = "250 OK";
constexpr const char* kBadSequence = "503 5.5.1 Bad sequence of commands";
constexpr const char* kHostName = "tamby";
}  // namespace

ccSMTP_Server_Socket::ccSMTP_Server_Socket(RelayServer& server)
    : server_(server), started_(server.Now()), lastActivity_(started_) {
    SetLogger(server.Settings().logger);
    SetTimeout(server.Settings().sendTimeoutSeconds);
}

ccSMTP_Server_Socket::~ccSMTP_Server_Socket() { dropMessage(); }

void ccSMTP_Server_Socket::reply(const std::string& text) {
    if (finished_ || IsClosed()) return;
    SendLine(text + "\r\n");
}

void ccSMTP_Server_Socket::OnSend(int error) {
    ccSocket::OnSend(error);
    if (state_ != State::Connected || finished_) return;
    state_ = State::Greeted;
    try {
        reply("220 <Korvex> SMTP outgoing relay Service ready");
    } catch (const std::exception&) {
        finish();
    }
}

void ccSMTP_Server_Socket::OnReceive(int error) {
    if (handling_ || finished_) return;
    handling_ = true;
    try {
        ccSocket::OnReceive(error);
        processLines();
    } catch (const std::exception& e) {
        // A reply that could not go out, a file that could not be written:
        // the session cannot go on in a known state.
        LogLine(FormatText("Error in SMTP_Server_Socket! %s: %s", peer_, e.what()));
        finish();
    }
    handling_ = false;
}

// What the client sent after the end of the data (QUIT, the next MAIL) waits
// until the message is committed: its reply must come after the "250".
void ccSMTP_Server_Socket::processLines() {
    while (!finished_ && !awaitingCommit_ && lines_.HasLine()) {
        lastActivity_ = server_.Now();
        handleLine(lines_.TakeLine());
    }
}

void ccSMTP_Server_Socket::Committed(bool queued) {
    if (finished_ || !awaitingCommit_) return;
    awaitingCommit_ = false;
    const bool wasHandling = handling_;
    handling_ = true;
    try {
        if (queued) {
            LogLine(CatalogueText(Text::OutgoingReceived, committedSender_, committedRecipient_, committedBytes_));
            reply(kOk);
        } else {
            reply("451 4.3.0 Local error in processing");
        }
        processLines();
    } catch (const std::exception& e) {
        LogLine(FormatText("Error in SMTP_Server_Socket! %s: %s", peer_, e.what()));
        finish();
    }
    handling_ = wasHandling;
}

void ccSMTP_Server_Socket::OnClose(int error) {
    if (state_ == State::Data) LogLine(FormatText("SMTP relay: %s closed the connection during DATA, nothing queued", peer_));
    dropMessage();
    finished_ = true;
    ccSocket::OnClose(error);
}

void ccSMTP_Server_Socket::handleLine(std::string line) {
    if (state_ == State::Data) {
        handleData(line);
        return;
    }
    logReceived(line);
    // A line of more than kMaxCommandLine bytes (or its pieces, past the line
    // buffer's limit) gets one refusal; the rest of it is no command.
    if (skippingLongLine_) {
        skippingLongLine_ = LineBuffer::IsPiece(line);
        return;
    }
    if (LineBuffer::IsPiece(line) || line.size() > kMaxCommandLine) {
        skippingLongLine_ = LineBuffer::IsPiece(line);
        reply("500 5.5.2 Line too long");
        return;
    }
    if (state_ == State::Connected) state_ = State::Greeted;  // a client that did not wait for the greeting
    const RelayCommand command = ParseRelayCommand(line);
    for (const CommandRule& rule : kCommands) {
        if (rule.verb != command.verb) continue;
        (this->*rule.handler)(command.argument);
        return;
    }
    reply("500 unknown command");
}

void ccSMTP_Server_Socket::onHelo(const std::string&) {
    // A later HELO or EHLO starts over like RSET (RFC 5321 4.1.4).
    resetTransaction();
    state_ = State::Ready;
    reply(std::string("250 ") + kHostName);
}

void ccSMTP_Server_Socket::onEhlo(const std::string&) {
    resetTransaction();
    state_ = State::Ready;
    const long long max = server_.Settings().maxMessageBytes;
    reply(std::string("250-") + kHostName + "\r\n250-SIZE" + (max > 0 ? " " + std::to_string(max) : std::string()) +
          "\r\n250 8BITMIME");
}

void ccSMTP_Server_Socket::onMail(const std::string& argument) {
    if (state_ != State::Ready) {
        reply(state_ == State::Greeted ? "503 5.5.1 Send HELO or EHLO first" : "503 5.5.1 Sender already given");
        return;
    }
    const RelayPath path = ParseRelayPath(argument, "FROM");
    if (!path.valid) {
        reply(path.reply);
        return;
    }
    const long long max = server_.Settings().maxMessageBytes;
    if (max > 0 && path.size > max) {
        reply("552 5.3.4 Message size exceeds fixed maximum message size");
        return;
    }
    resetTransaction();
    sender_ = path.address;
    state_ = State::Sender;
    reply(kOk);
}

void ccSMTP_Server_Socket::onRcpt(const std::string& argument) {
    if (state_ != State::Sender && state_ != State::Recipients) {
        reply(kBadSequence);
        return;
    }
    const RelayPath path = ParseRelayPath(argument, "TO");
    if (!path.valid) {
        reply(path.reply);
        return;
    }
    if (recipients_.size() >= server_.Settings().maxRecipients) {
        reply("452 4.5.3 Too many recipients");
        return;
    }
    recipients_.push_back(path.address);
    state_ = State::Recipients;
    reply(kOk);
}

void ccSMTP_Server_Socket::onData(const std::string& argument) {
    if (state_ != State::Recipients) {
        reply(state_ == State::Sender ? "554 5.5.1 No valid recipients" : kBadSequence);
        return;
    }
    if (!argument.empty()) {
        reply("501 Syntax Error in command");
        return;
    }
    try {
        message_ = std::make_unique<cMessage>(server_.Settings().folder, server_.Namer());
        cMessage* message = message_.get();
        data_ = std::make_unique<RelayMessageData>(message_->FilePath(), server_.Settings().maxMessageBytes,
                                                   [message](std::string_view line) { message->ParseLine(line); });
    } catch (const std::exception& e) {
        LogLine(FormatText("SMTP relay: %s", e.what()));
        dropMessage();
        reply("451 4.3.0 Local error in processing");
        return;
    }
    state_ = State::Data;
    reply("354 Start mail input; end with <CRLF>.<CRLF>");
    BeginMessageContent();
}

void ccSMTP_Server_Socket::handleData(const std::string& line) {
    logReceived(line);
    if (!data_->Take(line)) return;
    EndMessageContent();
    endOfData();
}

// The message is on disk and in the queue before the client hears "250":
// from then on it is the service's, whatever happens.
void ccSMTP_Server_Socket::endOfData() {
    state_ = State::Ready;
    if (data_->TooLarge()) {
        LogLine(FormatText("SMTP relay: message from %s (%s) refused: more than %lld bytes", peer_, sender_,
                           server_.Settings().maxMessageBytes));
        resetTransaction();
        reply("552 5.3.4 Message size exceeds fixed maximum message size");
        return;
    }
    const long long bytes = data_->Bytes();
    data_->Finish();
    data_.reset();
    std::unique_ptr<cMessage> message = std::move(message_);
    message->state = 1;
    message->senderAddress = sender_;
    message->recipients = recipients_;
    // The envelope is what the rules test as the recipients of outgoing mail.
    message->envelopeCandidates.clear();
    for (const std::string& recipient : recipients_) message->envelopeCandidates += recipient + " ";
    message->accountLabel = "SMTP relay " + peer_;
    committedSender_ = sender_;
    committedRecipient_ = recipients_.front();
    committedBytes_ = bytes;
    resetTransaction();
    // Messages that end at about the same time share one sync of the queue;
    // the reply comes with Committed().
    awaitingCommit_ = true;
    server_.Commit(*this, std::move(message));
}

void ccSMTP_Server_Socket::onRset(const std::string&) {
    resetTransaction();
    if (state_ != State::Greeted) state_ = State::Ready;
    reply(kOk);
}

void ccSMTP_Server_Socket::onNoop(const std::string&) { reply(kOk); }

void ccSMTP_Server_Socket::onQuit(const std::string&) {
    reply("221 Korvex closing transmission channel");
    finish();
}

void ccSMTP_Server_Socket::resetTransaction() {
    dropMessage();
    sender_.clear();
    recipients_.clear();
}

void ccSMTP_Server_Socket::dropMessage() {
    data_.reset();
    if (message_) message_->DeleteFile();
    message_.reset();
}

void ccSMTP_Server_Socket::finish() {
    if (finished_) return;
    finished_ = true;
    dropMessage();
    Close();
    server_.SessionEnded(*this);
}

void ccSMTP_Server_Socket::CheckTimers(Clock::time_point now) {
    if (finished_) return;
    const RelaySettings& settings = server_.Settings();
    const bool idle = now - lastActivity_ >= settings.commandTimeout;
    if (!idle && now - started_ < settings.sessionTimeout) return;
    Shutdown(idle ? "4.4.2 Error: timeout exceeded" : "4.4.2 Error: session too long");
}

void ccSMTP_Server_Socket::Shutdown(const std::string& reason) {
    if (finished_ || closing_) return;
    closing_ = true;
    LogLine(FormatText("SMTP relay: session of %s ended: %s%s", peer_, reason,
                       state_ == State::Data ? " (during DATA, nothing queued)" : ""));
    SetTimeout(1);  // a client that does not read must not hold the service thread
    const bool wasHandling = handling_;
    handling_ = true;  // busy while the reply may wait
    try {
        reply("421 " + reason);
    } catch (const std::exception&) {
        // the client is gone or not reading: it is dropped all the same
    }
    finish();
    handling_ = wasHandling;
}

}  // namespace korvex
