#include "net/smtp/SmtpClient.h"

#include <sys/socket.h>

#include "base/Strings.h"
#include "base/ccException.h"
#include "log/Catalogue.h"
#include "net/smtp/SendMessageData.h"
#include "net/socket/ProtocolLogger.h"
#include "net/socket/SocketClock.h"

namespace korvex {

void SmtpClient::Configure(ProtocolLogger* logger, std::shared_ptr<const SocketClock> clock, int timeoutSeconds) {
    socket_.SetLogger(logger);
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
        if (line.empty()) throw ccException(CatalogueText(Text::ConnectionClosed));
        reply += (reply.empty() ? "" : "\r\n") + line;
        if (line.size() < 4 || line[3] != '-') return reply;
    }
}

std::string SmtpClient::Command(const std::string& line) {
    socket_.SendLine(line);
    return ReadReply();
}

std::string SmtpClient::StartTls() {
    std::string reply = Command("STARTTLS\r\n");
    if (IsPositiveReply(reply)) socket_.StartTls();
    return reply;
}

std::string SmtpClient::SendData(const std::string& path, std::mutex* fileLock) {
    SendMessageData(socket_, path, fileLock);
    return ReadReply();
}

void SmtpClient::Quit() {
    try {
        if (IsOpen()) Command("QUIT\r\n");
    } catch (const std::exception&) {
        // The server may close first; the conversation is over either way.
    }
    socket_.Close();
}

bool IsPositiveReply(const std::string& reply) { return reply.starts_with("2"); }

bool IsTransientReply(const std::string& reply) { return reply.starts_with("4"); }

}  // namespace korvex
