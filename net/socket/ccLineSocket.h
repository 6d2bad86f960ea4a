#pragma once
// The part that plain and TLS connections share: the non-blocking descriptor,
// the received-lines buffer, the waits with their idle and overall timers and
// the protocol log. Subclasses only move bytes (receiveChunk/sendChunk).
//
// Every wait polls this socket together with the thread's reactor for at most
// 100 ms at a time, so a reply that arrives is read at once and the thread's
// asynchronous sockets keep being served.
#include <netdb.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "net/socket/ConnectionOptions.h"
#include "net/socket/LineBuffer.h"
#include "net/socket/ProtocolLogger.h"
#include "net/socket/SocketClock.h"
#include "base/UniqueFd.h"
#include "net/socket/ccAbstractSocket.h"

namespace korvex {

class ccLineSocket : public ccAbstractSocket {
public:
    static constexpr int kDefaultTimeoutSeconds = 300;
    // A read never gives up earlier than this while bytes keep arriving.
    static constexpr int kOverallReadSeconds = 300;
    static constexpr std::chrono::milliseconds kPollStep{100};

    ccLineSocket();
    ~ccLineSocket() override;
    ccLineSocket(const ccLineSocket&) = delete;
    ccLineSocket& operator=(const ccLineSocket&) = delete;

    bool Create() override;
    bool Create(unsigned port, int type, long events, const std::string& bindAddress) override;
    // Create() bound by the External_source_IP rule of the options.
    bool Create(const ConnectionOptions& options);
    bool Connect(const std::string& host, unsigned port) override;
    std::string ReadReply() override;
    std::string ReadLine() override;
    void DrainLines() override;
    int SendLine(const std::string& text) override;
    int SendRaw(const char* buffer, size_t length) override;
    void WaitSendReady(int milliseconds) override;
    void Close() override;
    bool HasLine() override;
    size_t LineCount() override;
    std::string ReadAll() override;

    void BeginMessageContent() override;
    void EndMessageContent() override;
    void SetOverallLimit(std::chrono::seconds base, long long bytesPerSecond) override;

    void Abort() override { abort_ = true; }
    // A process-wide stop request (the service's SIGTERM flag; nullptr: none).
    // Once it reads true, every wait of every line socket throws
    // ccException(kStopText) at its next polling step, so a stop does not sit
    // out a read time-out. The flag must outlive all sockets.
    static void SetStopFlag(const std::atomic<bool>* flag);
    static constexpr const char* kStopText = "Abbruch: der Dienst wird beendet";
    void SetTimeout(int seconds) override { timeout_ = seconds; }
    int Timeout() const override { return timeout_; }
    void SetLogger(ProtocolLogger* logger) override { logger_ = logger; }
    ProtocolLogger* Logger() const override { return logger_; }
    void SetClock(std::shared_ptr<const SocketClock> clock) override { clock_ = std::move(clock); }
    bool PumpMessages() override;

    bool IsSendReady() const { return sendReady_; }
    bool IsConnected() const { return connected_; }
    bool IsClosed() const { return closed_; }
    // True while the peer's address can still be obtained.
    bool IsPeerConnected() const;
    // Passes a text to the logger without one trailing line feed.
    void LogText(const std::string& text);
    int Fd() const { return fd_.get(); }

protected:
    enum class Io { Data, WouldBlock, Closed };
    struct IoResult {
        Io status;
        size_t bytes;
    };
    // Reads what is there without blocking; Closed when the peer has gone.
    virtual IoResult receiveChunk(char* buffer, size_t size) = 0;
    // Writes without blocking; returns the bytes taken (0: buffer full).
    // Throws 99 when the connection is gone.
    virtual size_t sendChunk(const char* buffer, size_t size) = 0;
    // Bytes asked for per receive.
    virtual size_t chunkSize() const = 0;
    static constexpr size_t kPlainChunk = 100000;
    // recv/send on the plain descriptor, for receiveChunk and sendChunk of
    // plain TCP; sendPlain returns 0 when the kernel buffer is full and throws
    // 99 when the connection is gone.
    IoResult receivePlain(char* buffer, size_t size);
    size_t sendPlain(const char* buffer, size_t size);
    // Poll events that let the next receive make progress.
    virtual short readEvents() const;
    // Poll events that let a send that took nothing make progress.
    virtual short writeEvents() const;
    // Runs once the TCP connection to host stands (TLS starts here).
    virtual void afterConnect(const std::string& host, unsigned port) {}
    // Runs before the descriptor is closed.
    virtual void beforeClose() {}

    // The receive step: every available chunk into the line buffer.
    void receiveStep();
    // Throws ccException(kStopText) when the process is stopping.
    static void throwIfStopping();
    // Waits at most one polling step (less when `left` is shorter) for events.
    short waitFor(short events, std::chrono::milliseconds left);
    std::string logReceived(std::string line);
    const SocketClock& clock() const { return *clock_; }
    void takeDescriptor(UniqueFd fd);

    UniqueFd fd_;
    int timeout_ = kDefaultTimeoutSeconds;
    bool dataArrived_ = false;
    bool waiting_ = false;
    bool sendReady_ = true;
    std::atomic<bool> abort_{false};
    LineBuffer lines_;
    bool connected_ = false;
    bool closed_ = false;
    ProtocolLogger* logger_ = nullptr;
    SecretMask mask_;
    std::shared_ptr<const SocketClock> clock_;
    std::string bindAddress_;
    int type_ = 0;
    std::vector<char> receiveBuffer_;
    // Client connections acknowledge at once (TCP_QUICKACK, re-armed per read).
    bool quickAck_ = false;

private:
    // The lines of one message while BeginMessageContent is in force.
    struct ContentCount {
        bool active = false;
        long long lines = 0;
        long long bytes = 0;
    };
    // The bound of SetOverallLimit.
    struct OverallLimit {
        bool set = false;
        SocketClock::TimePoint start{};
        std::chrono::seconds base{0};
        long long bytesPerSecond = 0;
        long long bytes = 0;  // received since start
        long long sent = 0;   // handed to SendRaw since start
        bool reported = false;
    };
    // Throws 68 naming the limit once the overall bound has passed.
    void checkOverall();
    std::chrono::milliseconds overallRemaining() const;
    bool connectOne(const ::addrinfo& address, Deadline& timer, bool& refused);
    void logLine(const char* prefix, const std::string& text);

    ContentCount content_;
    OverallLimit overall_;
};

}  // namespace korvex
