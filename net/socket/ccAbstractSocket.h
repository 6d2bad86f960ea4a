#pragma once
// The line-oriented connection every protocol conversation is written
// against; it never shows whether the bytes go over plain TCP (ccSocket) or
// TLS (ccSSLSocket). All waits block the calling thread with a time-out in
// seconds while that thread's reactor keeps running other sockets' handlers.
// Failures are thrown as ccException with the catalogue texts 99 (closed),
// 68 (no reply in time), 69 (host not reachable), 70 (connect timed out).
#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

namespace korvex {

class ProtocolLogger;
class SocketClock;

// The slowest rate a peer may move data at: a conversation step is bounded by
// its time-out plus one second for every kMinBytesPerSecond bytes it moves, so
// a peer that takes a byte every few seconds never trips the idle time-out
// but trips this.
constexpr long long kMinBytesPerSecond = 10 * 1024;

class ccAbstractSocket {
public:
    static constexpr size_t kMaxDrainLines = 100;
    static constexpr long kAllEvents = 0x3f;  // read, write, oob, accept, connect, close

    virtual ~ccAbstractSocket() = default;

    // Prepares a stream socket on any local port without a bind address.
    virtual bool Create() = 0;
    // Prepares a socket with explicit values; bindAddress "" means none.
    // A port (or a datagram type) binds at once; a client socket is made when
    // Connect knows the address family. Returns false when bind fails.
    virtual bool Create(unsigned port, int type, long events, const std::string& bindAddress) = 0;
    // Connects to host (name, IPv4 or IPv6 text) and port. Waits up to the
    // time-out, trying every address of a name in the resolver's order.
    // Returns false when every address refused or was unreachable
    // (ECONNREFUSED, EHOSTUNREACH, ENETUNREACH) or the wait was aborted;
    // throws 69 when the connection cannot be started, 70 on time-out.
    virtual bool Connect(const std::string& host, unsigned port) = 0;
    // The next line of at least three characters after leading white space,
    // that white space removed and its CR LF kept. Shorter lines are skipped.
    // "" when aborted; throws 68 on time-out, 99 when closed with nothing left.
    virtual std::string ReadReply() = 0;
    // The next line as received, CR LF included. After the peer closed, the
    // unterminated rest comes once, then 99 is thrown. "" when aborted or
    // when bytes kept trickling in past the overall limit; 68 on idle time-out.
    virtual std::string ReadLine() = 0;
    // Reads (and logs) the complete lines already received, at most
    // kMaxDrainLines of them; never waits for more.
    virtual void DrainLines() = 0;
    // Sends text that carries its own line end; a lone "\n" goes as CR LF.
    // Throws 99 when the peer has closed. Returns the bytes sent.
    virtual int SendLine(const std::string& text) = 0;
    // Sends bytes unchanged; returns how many the kernel took (0 when its
    // buffer is full). Throws 99 when the connection is gone.
    virtual int SendRaw(const char* buffer, size_t length) = 0;
    // Waits up to `milliseconds` (at most one polling step) until SendRaw can
    // take bytes again.
    virtual void WaitSendReady(int milliseconds) = 0;
    virtual void Close() = 0;
    virtual bool HasLine() = 0;
    virtual size_t LineCount() = 0;
    // Every queued line and the unterminated rest, in arrival order.
    virtual std::string ReadAll() = 0;

    // Between these two calls the lines read are message text: they are
    // counted, not logged (unless the logger asks for the full trace), and
    // EndMessageContent logs one line "< [message: N lines, B bytes]" for them.
    virtual void BeginMessageContent() = 0;
    virtual void EndMessageContent() = 0;
    // Bounds the conversation from now on: `base` plus one second for every
    // `bytesPerSecond` bytes received from now (0: no allowance). Once that
    // has passed every read and send throws 68 with the limit named, however
    // slowly the peer keeps sending. A negative base lifts the bound.
    virtual void SetOverallLimit(std::chrono::seconds base, long long bytesPerSecond) = 0;

    // Makes the current and every later wait return at once with "" or false.
    // Safe to call from another thread.
    virtual void Abort() = 0;
    virtual void SetTimeout(int seconds) = 0;
    virtual int Timeout() const = 0;
    // The logger of sent and received lines; nullptr logs nothing.
    virtual void SetLogger(ProtocolLogger* logger) = 0;
    // That logger (nullptr: none), for text the caller logs itself.
    virtual ProtocolLogger* Logger() const = 0;
    virtual void SetClock(std::shared_ptr<const SocketClock> clock) = 0;
    // Runs the ready handlers of this thread's reactor without blocking.
    virtual bool PumpMessages() = 0;
};

}  // namespace korvex
