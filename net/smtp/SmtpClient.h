#pragma once
// The client side of one plain SMTP conversation: connect, greeting, EHLO or
// HELO, commands with their (multi-line) replies, groups of commands sent
// pipelined (RFC 2920) when the server offers it, the message data, QUIT. It
// knows nothing of queues or settings; the delivery to the local server and
// the forwarding of outgoing mail put their own reply handling on top.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "net/socket/ccSSLSocket.h"

namespace korvex {

class ProtocolLogger;
class SocketClock;

class SmtpClient {
public:
    SmtpClient() = default;
    SmtpClient(const SmtpClient&) = delete;
    SmtpClient& operator=(const SmtpClient&) = delete;

    // Protocol lines go to logger (may be nullptr: not logged); clock drives
    // the socket timers (nullptr: the real clock); every wait gives up after
    // timeoutSeconds.
    void Configure(ProtocolLogger* logger, std::shared_ptr<const SocketClock> clock, int timeoutSeconds);

    // TLS for the next Connect: implicit makes the connection TLS from its
    // start (port 465); otherwise it stays plain until StartTls(). The
    // certificate is checked as options say. Without this call: plain only.
    void SetTls(const ConnectionOptions& options, bool implicit) {
        socket_.SetOptions(options, implicit ? TlsStart::AtConnect : TlsStart::OnRequest);
    }
    // Sends STARTTLS and, on a 2xx reply, makes the connection TLS. Returns
    // the reply (TLS is then in force only when it was 2xx); throws as
    // ReadReply, and the socket's ccException when the handshake or the
    // certificate check fails.
    std::string StartTls();
    // True once the connection is encrypted.
    bool IsTls() const { return socket_.TlsActive(); }

    // Connects to host (a name or address; every address of a name is tried
    // in the resolver's order) from bindAddress ("" = any). False when every
    // address refused or could not be reached; throws the socket's
    // ccException (69, 70) when the name cannot be resolved or the time-out ran out.
    bool Connect(const std::string& host, unsigned port, const std::string& bindAddress);

    // The next reply, all lines of a multi-line reply ("250-...") joined by
    // CR LF without the final line end; the first line carries the code.
    // Throws 99 when the connection ends or the wait is aborted, 68 on time-out.
    std::string ReadReply();
    // Sends one command line (with its CR LF) and returns the reply; throws as ReadReply.
    std::string Command(const std::string& line);
    // "HELO domain"; returns the reply. The server offers no extension after it.
    std::string Helo(const std::string& domain);
    // "EHLO domain", remembering the extensions a positive reply lists; a
    // server that refuses EHLO (an old one answers 500 or 502) is greeted with
    // "HELO domain" instead. Returns the reply that decided: positive when the
    // server took either. Throws as ReadReply.
    std::string Hello(const std::string& domain);
    // True when the server's reply to EHLO listed keyword (upper case, e.g. "PIPELINING").
    bool Offers(std::string_view keyword) const;

    // Whether command groups may go out pipelined when the server offers
    // PIPELINING (Advanced\Pipelining); allowed unless switched off.
    void AllowPipelining(bool allowed) { pipeliningAllowed_ = allowed; }
    // True when CommandGroup sends its lines in one write.
    bool Pipelining() const { return pipeliningAllowed_ && Offers("PIPELINING"); }

    // A function that reads the reply to line `index` of a group; false ends the group.
    using GroupReplyHandler = std::function<bool(size_t index, const std::string& reply)>;
    // Sends a group of commands (each with its CR LF; MAIL FROM and the RCPT
    // TOs of one envelope) and hands each reply to handle, in the order of the
    // lines. Pipelined, every line goes out in one write before the first
    // reply is read; otherwise each line is sent only after the reply to the
    // one before was handled, as single commands are. When handle returns
    // false the group ends: the remaining lines are not sent, or, when they
    // already were, their replies are read and dropped, so that the next
    // command meets its own reply. Returns how many replies handle saw.
    // Throws as ReadReply; the lines are logged as they stand, so a group
    // must not carry a secret (AUTH is never pipelined).
    size_t CommandGroup(const std::vector<std::string>& lines, const GroupReplyHandler& handle);
    // Sends the message file at path after a 354 (SendMessageData) and returns
    // the final reply, read with the ordinary time-out.
    std::string SendData(const std::string& path, std::mutex* fileLock = nullptr);
    // Sends QUIT when the connection still stands, reads its reply and closes.
    // Never throws: the server may hang up first.
    void Quit();

    // Makes the current and every later wait return at once (from another thread).
    void Abort() { socket_.Abort(); }
    bool IsOpen() const { return socket_.IsConnected() && !socket_.IsClosed(); }
    ccLineSocket& Socket() { return socket_; }

private:
    // Writes bytes whole, waiting while the kernel's send buffer is full.
    void sendAll(const std::string& bytes);

    // Plain TCP unless SetTls asked for TLS.
    ccSSLSocket socket_{ConnectionOptions{}, TlsStart::OnRequest};
    std::vector<std::string> extensions_;  // of the last EHLO; empty after HELO
    bool pipeliningAllowed_ = true;
};

// True for a reply of class 2 (the first character is '2').
bool IsPositiveReply(const std::string& reply);
// True for a reply of class 4: the server asks to try again later.
bool IsTransientReply(const std::string& reply);

}  // namespace korvex
