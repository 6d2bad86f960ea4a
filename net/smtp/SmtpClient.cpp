/*
 * Drives one SMTP client conversation over an SSL-capable socket. Hello fills the extension list
 * that Offers and Pipelining consult, and Helo empties it, so the pipelined path of CommandGroup
 * opens only after a positive EHLO. Every reply, whether to a single command, a group or the data,
 * passes through ReadReply, which joins multi-line replies.
 */
#include "net/smtp/SmtpClient.h"

#include <sys/socket.h>

#include <algorithm>
#include <chrono>

#include "base/Strings.h"
#include "base/ccException.h"
#include "log/Catalogue.h"
#include "net/smtp/EhloExtensions.h"
#include "net/smtp/SendMessageData.h"
#include "net/socket/ProtocolLogger.h"
#include "net/socket/SocketClock.h"

namespace korvex {

void SmtpClient::Configure(ProtocolLogger* logger, std::shared_ptr<const SocketClock> clock, int timeoutSeconds) {
    socket_.SetLogger(logger);
    // A null clock leaves the socket's current clock in place.
    if (clock) socket_.SetClock(std::move(clock));
    socket_.SetTimeout(timeoutSeconds);
}

bool SmtpClient::Connect(const std::string& host, unsigned port, const std::string& bindAddress) {
    socket_.Create(0, SOCK_STREAM, ccAbstractSocket::kAllEvents, bindAddress);
    return socket_.Connect(host, port);
}

std::string SmtpClient::ReadReply() {
    // Multi-line replies ("250-...") are read whole; the first line decides
    // the code, the patterns may stand in any line.
    std::string reply;
    for (;;) {
        const std::string line = WithoutLineEnd(socket_.ReadReply());
        // An empty line from the socket is taken as the end of the connection.
        if (line.empty()) throw ccException(CatalogueText(Text::ConnectionClosed));
        reply += (reply.empty() ? "" : "\r\n") + line;
        // Only "ddd-" continues a reply: "250-PIPELINING" reads on, while "250 OK" or a line under
        // four characters ends it.
        if (line.size() < 4 || line[3] != '-') return reply;
    }
}

std::string SmtpClient::Command(const std::string& line) {
    socket_.SendLine(line);
    return ReadReply();
}

std::string SmtpClient::Helo(const std::string& domain) {
    extensions_.clear();
    return Command("HELO " + domain + "\r\n");
}

std::string SmtpClient::Hello(const std::string& domain) {
    const std::string reply = Command("EHLO " + domain + "\r\n");
    // Any non-2xx reply to EHLO, such as 502, falls back to HELO, which also clears the
    // extensions.
    if (!IsPositiveReply(reply)) return Helo(domain);
    extensions_ = EhloKeywords(reply);
    return reply;
}

bool SmtpClient::Offers(std::string_view keyword) const {
    // The comparison is exact and keywords are stored upper-cased, so "pipelining" never matches.
    return std::find(extensions_.begin(), extensions_.end(), keyword) != extensions_.end();
}

size_t SmtpClient::CommandGroup(const std::vector<std::string>& lines, const GroupReplyHandler& handle) {
    if (!Pipelining()) {
        for (size_t i = 0; i < lines.size(); ++i)
            if (!handle(i, Command(lines[i]))) return i + 1;
        return lines.size();
    }
    std::string bytes;
    for (const std::string& line : lines) {
        // Lines are logged one by one, without their line end, and then sent together in one
        // write.
        socket_.LogText("> " + WithoutLineEnd(line));
        bytes += line;
    }
    sendAll(bytes);
    size_t handled = 0;
    bool wanted = true;
    for (size_t i = 0; i < lines.size(); ++i) {
        // Every reply is read, even after the group ended: it was asked for.
        const std::string reply = ReadReply();
        // After handle returns false, the remaining replies are still consumed but not counted.
        if (!wanted) continue;
        ++handled;
        wanted = handle(i, reply);
    }
    return handled;
}

void SmtpClient::sendAll(const std::string& bytes) {
    if (!IsOpen()) throw ccException(CatalogueText(Text::ConnectionClosed));
    // A group of a few hundred recipients may not fit the send buffer at
    // once; the rest follows as it drains, within the ordinary time-out.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(socket_.Timeout());
    size_t sent = 0;
    while (sent < bytes.size()) {
        sent += static_cast<size_t>(socket_.SendRaw(bytes.data() + sent, bytes.size() - sent));
        if (sent == bytes.size()) break;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) throw ccException(CatalogueText(Text::ReplyTimeout));
        socket_.WaitSendReady(static_cast<int>(std::min<long long>(left.count(), 1000)));
    }
}

std::string SmtpClient::StartTls() {
    std::string reply = Command("STARTTLS\r\n");
    // Only a 2xx reply switches the socket to TLS; any other reply leaves the connection plain and
    // is returned.
    if (IsPositiveReply(reply)) socket_.StartTls();
    return reply;
}

std::string SmtpClient::SendData(const std::string& path, std::mutex* fileLock) {
    // The byte count that SendMessageData returns is dropped; only the final reply is passed back.
    SendMessageData(socket_, path, fileLock);
    return ReadReply();
}

void SmtpClient::Quit() {
    try {
        if (IsOpen()) Command("QUIT\r\n");
    } catch (const std::exception&) {
        // The server may close first; the conversation is over either way.
    }
    // The socket closes whether QUIT succeeded, failed, or was skipped on a closed connection.
    socket_.Close();
}

bool IsPositiveReply(const std::string& reply) { return reply.starts_with("2"); }

bool IsTransientReply(const std::string& reply) { return reply.starts_with("4"); }

}  // namespace korvex
