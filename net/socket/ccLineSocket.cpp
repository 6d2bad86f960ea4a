/*
 * A line connection over plain TCP. It resolves the host and connects without blocking under one
 * deadline, pours received bytes into a LineBuffer, and hands out lines that are logged and
 * counted, with credentials masked. Every wait runs through this thread's Reactor in steps of at
 * most kPollStep, so other sockets' handlers keep running. Each step checks abort_, the
 * process-wide stop flag, the idle deadline and the overall limit. Bytes go through receiveChunk
 * and sendChunk, with poll events from readEvents and writeEvents.
 */
#include "net/socket/ccLineSocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "log/Catalogue.h"
#include "base/ccException.h"
#include "net/socket/Reactor.h"

namespace korvex {

namespace {

// Frees the getaddrinfo list whenever the AddrInfoList goes out of scope, including when Connect
// throws partway through its address loop.
struct AddrInfoFree {
    void operator()(addrinfo* list) const { ::freeaddrinfo(list); }
};
using AddrInfoList = std::unique_ptr<addrinfo, AddrInfoFree>;

// Asks for stream addresses of any family, with the port passed as a decimal service string. Any
// resolver failure yields an empty list, which Connect turns into text 69.
AddrInfoList resolve(const std::string& host, unsigned port, int flags) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = flags;
    addrinfo* list = nullptr;
    const std::string service = std::to_string(port);
    if (::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &list) != 0)
        return AddrInfoList();
    return AddrInfoList(list);
}

// Binds fd to the local address text (any port). False when the address does
// not belong to the family of the connection or cannot be bound.
bool bindLocal(int fd, int family, const std::string& address, unsigned port) {
    // Zero-filled, so an empty address text leaves the wildcard address in place.
    sockaddr_storage local{};
    socklen_t length = 0;
    if (family == AF_INET) {
        auto* in = reinterpret_cast<sockaddr_in*>(&local);
        in->sin_family = AF_INET;
        in->sin_port = htons(static_cast<uint16_t>(port));
        // An IPv4 bind address fails inet_pton on an IPv6 candidate (and the reverse), so that
        // candidate is skipped.
        if (!address.empty() && ::inet_pton(AF_INET, address.c_str(), &in->sin_addr) != 1) return false;
        length = sizeof(sockaddr_in);
    } else {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&local);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(static_cast<uint16_t>(port));
        if (!address.empty() && ::inet_pton(AF_INET6, address.c_str(), &in6->sin6_addr) != 1) return false;
        length = sizeof(sockaddr_in6);
    }
    return ::bind(fd, reinterpret_cast<sockaddr*>(&local), length) == 0;
}

void setNoDelay(int fd) {
    // Turns off Nagle's algorithm, so a short command leaves at once instead of waiting for the
    // ACK of the previous segment.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Some servers hold the short last piece of a message until our ACK comes;
// a delayed ACK would cost up to 40 ms per reply. Linux leaves quick-ACK mode
// on its own, so it is set again after every read.
void setQuickAck(int fd) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
}

std::string withoutLineEnd(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

[[noreturn]] void throwCatalogue(Text id) { throw ccException(CatalogueText(id)); }

// Errors that say this address will not take the connection: the next
// address (or the caller's next candidate) may.
bool isUnreachable(int error) { return error == ECONNREFUSED || error == EHOSTUNREACH || error == ENETUNREACH; }

// Points at the service's stop flag, or is nullptr when none is set. The pointer is atomic because
// SetStopFlag and the sockets' waits may run on different threads.
std::atomic<const std::atomic<bool>*> stopFlag{nullptr};

}  // namespace

void ccLineSocket::SetStopFlag(const std::atomic<bool>* flag) { stopFlag = flag; }

void ccLineSocket::throwIfStopping() {
    const std::atomic<bool>* flag = stopFlag.load();
    // Called at the start of each wait step, so a stopping service unwinds a blocked conversation
    // within one poll step.
    if (flag != nullptr && flag->load()) throw ccException(kStopText);
}

ccLineSocket::ccLineSocket() : clock_(SystemSocketClock()) {}

ccLineSocket::~ccLineSocket() {
    // Subclasses have already released their own state in their destructors.
    if (fd_) {
        // Taken out of the reactor before the descriptor is closed, so poll is never handed a
        // closed descriptor number.
        Reactor::ForThisThread().Remove(fd_.get());
        fd_.reset();
    }
}

bool ccLineSocket::Create() { return Create(0, SOCK_STREAM, kAllEvents, std::string()); }

bool ccLineSocket::Create(const ConnectionOptions& options) {
    return Create(0, SOCK_STREAM, kAllEvents, BindAddressFor(options));
}

bool ccLineSocket::Create(unsigned port, int type, long events, const std::string& bindAddress) {
    bindAddress_ = bindAddress;
    type_ = type;
    // A client stream socket is made later, by Connect, because only the resolved address fixes
    // whether it is IPv4 or IPv6.
    if (port == 0 && type == SOCK_STREAM) return true;  // made by Connect, once the family is known
    const int family = bindAddress.find(':') != std::string::npos ? AF_INET6 : AF_INET;
    UniqueFd fd(::socket(family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) return false;
    // SO_REUSEADDR lets a listener bind again to a port whose earlier connections are still in
    // TIME_WAIT.
    int one = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // On failure fd_ is left as it was.
    if (!bindLocal(fd.get(), family, bindAddress, port)) return false;
    takeDescriptor(std::move(fd));
    return true;
}

void ccLineSocket::takeDescriptor(UniqueFd fd) {
    fd_ = std::move(fd);
    // A new descriptor starts out open, whatever happened to the one before it.
    closed_ = false;
}

// Makes one attempt on one address. On immediate success or EINPROGRESS it waits for POLLOUT, then
// reads the outcome from SO_ERROR. It sets refused only for the errors isUnreachable lists, so
// Connect can return false instead of throwing. On a false return fd_ is untouched. It throws 70
// once the shared deadline passes.
bool ccLineSocket::connectOne(const addrinfo& address, Deadline& timer, bool& refused) {
    UniqueFd fd(::socket(address.ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) return false;
    if (!bindAddress_.empty() && !bindLocal(fd.get(), address.ai_family, bindAddress_, 0)) return false;
    setNoDelay(fd.get());
    // Set before connecting. quickAck_ then makes receiveStep set it again after each read.
    setQuickAck(fd.get());
    if (::connect(fd.get(), address.ai_addr, address.ai_addrlen) != 0) {
        if (isUnreachable(errno)) {
            refused = true;
            return false;
        }
        if (errno != EINPROGRESS) return false;
        for (;;) {
            // Checked before each step, so an Abort from another thread ends the attempt within
            // one poll step.
            if (abort_) return false;
            throwIfStopping();
            if (timer.Expired()) throwCatalogue(Text::ConnectTimeout);
            const short revents = Reactor::ForThisThread().WaitFor(
                fd.get(), POLLOUT, std::min(kPollStep, std::max(timer.Remaining(), std::chrono::milliseconds(1))));
            // Any event ends the wait, whether POLLOUT, POLLERR or POLLHUP; SO_ERROR tells which.
            if (revents != 0) break;
        }
        int error = 0;
        socklen_t length = sizeof error;
        ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length);
        if (error != 0) {
            // Once any address has refused, refused stays true for the rest of the loop.
            refused = refused || isUnreachable(error);
            return false;
        }
    }
    takeDescriptor(std::move(fd));
    connected_ = true;
    quickAck_ = true;
    return true;
}

bool ccLineSocket::Connect(const std::string& host, unsigned port) {
    // Clears the lines and flags of an earlier connection, so a reused socket starts clean.
    lines_.Clear();
    closed_ = false;
    connected_ = false;
    // AI_ADDRCONFIG offers only the families this host has configured addresses for.
    const AddrInfoList addresses = resolve(host, port, AI_ADDRCONFIG);
    if (!addresses) throwCatalogue(Text::HostUnreachable);
    waiting_ = true;
    // One deadline covers all addresses. With a 30 s time-out, a first address that hangs for 25 s
    // leaves the second one 5 s.
    Deadline timer(clock(), std::chrono::seconds(timeout_));
    bool refused = false;
    // Every address of the name in the resolver's order; the time-out spans all.
    for (const addrinfo* a = addresses.get(); a != nullptr; a = a->ai_next) {
        if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
        bool ok = false;
        try {
            ok = connectOne(*a, timer, refused);
        } catch (...) {
            waiting_ = false;
            throw;
        }
        // An abort ends the loop even when addresses remain untried.
        if (abort_) break;
        if (ok) {
            waiting_ = false;
            afterConnect(host, port);
            return true;
        }
    }
    waiting_ = false;
    // Refused or unreachable ends with false, so the caller may try its next candidate. closed_
    // makes a later read throw 99.
    if (abort_ || refused) {
        closed_ = true;
        return false;
    }
    // Reached when no address was usable for other reasons: a failed socket or bind, another
    // connect error, or no IPv4 or IPv6 address at all.
    throwCatalogue(Text::HostUnreachable);
}

ccLineSocket::IoResult ccLineSocket::receivePlain(char* buffer, size_t size) {
    const ssize_t n = ::recv(fd_.get(), buffer, size, 0);
    if (n > 0) return {Io::Data, static_cast<size_t>(n)};
    // EINTR counts as "nothing yet", so the caller simply polls again.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return {Io::WouldBlock, 0};
    // Both an orderly shutdown (0 bytes) and a hard error are reported as Closed.
    return {Io::Closed, 0};  // end of stream, or a receive error that ends the connection
}

size_t ccLineSocket::sendPlain(const char* buffer, size_t size) {
    // MSG_NOSIGNAL makes a vanished peer come back as EPIPE instead of a SIGPIPE that would end
    // the process.
    const ssize_t n = ::send(fd_.get(), buffer, size, MSG_NOSIGNAL);
    if (n >= 0) return static_cast<size_t>(n);
    // A full kernel buffer yields 0; the callers then wait for writeEvents.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
    closed_ = true;
    throwCatalogue(Text::ConnectionClosed);
}

short ccLineSocket::readEvents() const { return POLLIN; }

short ccLineSocket::writeEvents() const { return POLLOUT; }

short ccLineSocket::waitFor(short events, std::chrono::milliseconds left) {
    throwIfStopping();
    // One step of at most kPollStep. The caller re-checks its deadlines after each step.
    const auto step = std::min(kPollStep, std::max(left, std::chrono::milliseconds(1)));
    if (!fd_) {
        // Without a descriptor it still sleeps for the step while running reactor handlers, so the
        // caller's loop does not spin.
        Reactor::ForThisThread().Pump(step);
        return 0;
    }
    return Reactor::ForThisThread().WaitFor(fd_.get(), events, step);
}

// Reads everything the kernel holds, without waiting, until would-block, close, or
// LineBuffer::Full. overall_.bytes feeds the overall limit's allowance, and dataArrived_ lets
// ReadLine restart its idle timer.
void ccLineSocket::receiveStep() {
    // After a close nothing more is read, but the bytes already queued stay available.
    if (!fd_ || closed_) return;
    const size_t size = chunkSize();
    // The buffer grows once to chunkSize and is reused for every later read.
    if (receiveBuffer_.size() < size) receiveBuffer_.resize(size);
    // While the reader lags behind, what else the peer sends waits in the
    // kernel (and TCP slows the peer down) instead of in our memory.
    bool received = false;
    while (!lines_.Full()) {
        const IoResult result = receiveChunk(receiveBuffer_.data(), size);
        if (result.status == Io::Closed) {
            closed_ = true;
            break;
        }
        if (result.status == Io::WouldBlock) break;
        received = true;
        dataArrived_ = true;
        overall_.bytes += static_cast<long long>(result.bytes);
        lines_.Append(std::string_view(receiveBuffer_.data(), result.bytes));
    }
    // Linux leaves quick-ACK mode on its own, so it is switched on again after each read that
    // brought data.
    if (received && quickAck_ && fd_) setQuickAck(fd_.get());
}

// Inside message content, lines ending in LF and all bytes are counted. For example, "a\r\n" three
// times gives 3 lines and 9 bytes, while a piece of an overlong line adds bytes only. Such lines
// are logged only when logMessageContent is set. All other lines go through the mask first, so an
// authentication exchange can end, and are then logged with "< ". The line is returned unchanged.
std::string ccLineSocket::logReceived(std::string line) {
    if (content_.active) {
        content_.lines += line.ends_with("\n") ? 1 : 0;
        content_.bytes += static_cast<long long>(line.size());
        if (logger_ == nullptr || !logger_->logMessageContent) return line;
    }
    mask_.Received(line);
    logLine("< ", line);
    return line;
}

// Starts counting from zero at each call.
void ccLineSocket::BeginMessageContent() { content_ = ContentCount{.active = true}; }

void ccLineSocket::EndMessageContent() {
    // Does nothing without a matching Begin, so an End from a scope whose reading failed does no
    // harm.
    if (!content_.active) return;
    content_.active = false;
    // No summary is written when every line was already logged in full.
    if (logger_ != nullptr && logger_->enabled && !logger_->logMessageContent)
        logger_->Write(MessageSummary("<", content_.lines, content_.bytes));
}

void ccLineSocket::SetOverallLimit(std::chrono::seconds base, long long bytesPerSecond) {
    // Starts a fresh measure: elapsed time from now, with bytes, sent and reported back at their
    // defaults. A negative base leaves set false, so no bound applies.
    overall_ = OverallLimit{.set = base.count() >= 0, .start = clock().Now(), .base = base,
                            .bytesPerSecond = bytesPerSecond};
}

// Allowed time is base plus bytes × 1000 / bytesPerSecond ms. For example, with a 60 s base, 10240
// B/s and 1048576 bytes received, that is 60 s + 102.4 s = 162.4 s. After 100 s of use, 62.4 s
// remain. Without a limit it returns max, so it never wins a min().
std::chrono::milliseconds ccLineSocket::overallRemaining() const {
    if (!overall_.set) return std::chrono::milliseconds::max();
    auto allowed = std::chrono::duration_cast<std::chrono::milliseconds>(overall_.base);
    if (overall_.bytesPerSecond > 0)
        allowed += std::chrono::milliseconds(overall_.bytes * 1000 / overall_.bytesPerSecond);
    const auto used = std::chrono::duration_cast<std::chrono::milliseconds>(clock().Now() - overall_.start);
    return used >= allowed ? std::chrono::milliseconds(0) : allowed - used;
}

void ccLineSocket::checkOverall() {
    if (!overall_.set || overallRemaining().count() > 0) return;
    const long long seconds = std::chrono::duration_cast<std::chrono::seconds>(clock().Now() - overall_.start).count();
    waiting_ = false;
    const std::string why = CatalogueText(Text::ReplyTimeout) +
                            FormatText(" (overall limit reached after %lld s, %lld bytes received, %lld bytes sent)",
                                       seconds, overall_.bytes, overall_.sent);
    // Once into the protocol log, where the lines before it show which step it cut.
    if (!overall_.reported) LogText(why);
    overall_.reported = true;
    throw ccException(why);
}

void ccLineSocket::logLine(const char* prefix, const std::string& text) {
    if (logger_ != nullptr && logger_->enabled) logger_->Write(prefix + withoutLineEnd(text));
}

void ccLineSocket::LogText(const std::string& text) {
    std::string line = text;
    // Only one trailing LF is dropped here, unlike logLine, which strips every CR and LF.
    if (!line.empty() && line.back() == '\n') line.pop_back();
    if (logger_ != nullptr && logger_->enabled) logger_->Write(line);
}

std::string ccLineSocket::ReadLine() {
    checkOverall();
    if (!lines_.HasLine()) {
        receiveStep();
        // Closed with bytes still partial falls through to the loop, which returns them as the
        // last line.
        if (!lines_.HasLine() && closed_ && lines_.PartialEmpty()) throwCatalogue(Text::ConnectionClosed);
    }
    waiting_ = true;
    // Restarted whenever data arrives, so a slow but steady reply never trips it.
    Deadline idle(clock(), std::chrono::seconds(timeout_));
    // Never restarted: it caps a single read at kOverallReadSeconds, or at timeout_ when that is
    // longer.
    Deadline overall(clock(), std::chrono::seconds(std::max(kOverallReadSeconds, timeout_)));
    // Cleared so that only data arriving during this wait restarts the idle timer.
    dataArrived_ = false;
    while (!lines_.HasLine()) {
        if (abort_) {
            waiting_ = false;
            return {};
        }
        if (closed_) {
            // The peer is gone: what it sent without a line end is its last
            // line; with nothing left the read fails like any later one.
            waiting_ = false;
            if (lines_.PartialEmpty()) throwCatalogue(Text::ConnectionClosed);
            // The unterminated rest comes out once; the next call finds it empty and throws 99.
            return logReceived(lines_.TakePartial());
        }
        if (idle.Expired()) {
            waiting_ = false;
            throwCatalogue(Text::ReplyTimeout);
        }
        // A peer trickling bytes without a line end ends here with "".
        if (overall.Expired()) break;
        checkOverall();
        // Wakes for whichever of the three limits runs out first.
        waitFor(readEvents(), std::min({idle.Remaining(), overall.Remaining(), overallRemaining()}));
        receiveStep();
        if (dataArrived_) {
            dataArrived_ = false;
            idle.Restart();
        }
    }
    waiting_ = false;
    // After the overall-timer break no line is queued, so TakeLine yields "". A piece of an
    // overlong line comes out like a line, and IsPiece tells them apart.
    return logReceived(lines_.TakeLine());
}

std::string ccLineSocket::ReadReply() {
    checkOverall();
    // Unlike ReadLine, arriving data does not restart this timer: the reply must come within
    // timeout_.
    Deadline timer(clock(), std::chrono::seconds(timeout_));
    if (!lines_.HasLine()) receiveStep();
    waiting_ = true;
    for (;;) {
        std::string line;
        while (!lines_.HasLine()) {
            if (abort_) {
                waiting_ = false;
                return {};
            }
            // After a close the loop stops waiting; the unterminated rest is then taken as the
            // reply.
            if (closed_) break;
            if (timer.Expired()) {
                waiting_ = false;
                throwCatalogue(Text::ReplyTimeout);
            }
            checkOverall();
            waitFor(readEvents(), std::min(timer.Remaining(), overallRemaining()));
            receiveStep();
        }
        if (lines_.HasLine()) {
            line = lines_.TakeLine();
            // No reply is that long: a server that sends one is broken or hostile.
            if (LineBuffer::IsPiece(line)) {
                waiting_ = false;
                const std::string why = FormatText("Reply line longer than %d bytes", static_cast<int>(LineBuffer::kMaxLine));
                LogText(why);
                throw ccException(why);
            }
        } else {
            line = lines_.TakePartial();
            if (line.empty()) {
                waiting_ = false;
                throwCatalogue(Text::ConnectionClosed);
            }
        }
        const size_t first = line.find_first_not_of(" \t\r\n");
        // Strips leading blanks, tabs, CRs and LFs. "  +OK\r\n" becomes "+OK\r\n"; "\r\n" becomes
        // "".
        line.erase(0, first == std::string::npos ? line.size() : first);
        logReceived(line);
        // Short lines (blank, a stray "OK") are noise between replies; the
        // line end does not count.
        if (withoutLineEnd(line).size() >= 3 || timer.Expired()) {
            waiting_ = false;
            return line;
        }
    }
}

// Only what has already arrived, and only so much of it: a server that keeps
// sending must not keep the client here or fill the log.
void ccLineSocket::DrainLines() {
    receiveStep();
    // At most kMaxDrainLines are read; any further lines stay queued for the next read.
    for (size_t n = 0; n < kMaxDrainLines && lines_.HasLine(); ++n) logReceived(lines_.TakeLine());
}

int ccLineSocket::SendLine(const std::string& text) {
    checkOverall();
    // Masked before logging. Sent runs even without a logger, so the mask still tracks an AUTH
    // exchange.
    logLine("> ", mask_.Sent(text));
    // Notice a peer that hung up before anything goes out.
    receiveStep();
    // Throws 99 when the peer has already gone, before anything is sent.
    if (closed_ || !fd_) throwCatalogue(Text::ConnectionClosed);
    // Only a lone "\n" is rewritten; "QUIT\n" goes out as it is.
    const std::string& out = text == "\n" ? std::string("\r\n") : text;
    sendReady_ = false;
    // One call hands the whole command to the kernel; should its buffer be
    // full, the rest follows as soon as it drains, so a command is never cut.
    Deadline idle(clock(), std::chrono::seconds(timeout_));
    size_t sent = 0;
    while (sent < out.size()) {
        const size_t n = sendChunk(out.data() + sent, out.size() - sent);
        sent += n;
        if (sent == out.size()) break;
        // An abort returns the count sent so far, which may be less than the whole text.
        if (abort_) break;
        if (idle.Expired()) throwCatalogue(Text::ReplyTimeout);
        checkOverall();
        // Waits only when the kernel took nothing; after partial progress it tries again at once.
        if (n == 0) waitFor(writeEvents(), std::min(idle.Remaining(), overallRemaining()));
    }
    return static_cast<int>(sent);
}

// Makes one attempt and never waits. sendReady_ is true only when every byte was taken.
// overall_.sent appears only in the overall-limit message.
int ccLineSocket::SendRaw(const char* buffer, size_t length) {
    checkOverall();
    if (closed_ || !fd_) throwCatalogue(Text::ConnectionClosed);
    const size_t n = sendChunk(buffer, length);
    sendReady_ = n == length;
    overall_.sent += static_cast<long long>(n);
    return static_cast<int>(n);
}

void ccLineSocket::WaitSendReady(int milliseconds) {
    if (!fd_) return;
    // waitFor caps the wait at one kPollStep, so a longer request still returns after one step.
    waitFor(writeEvents(), std::chrono::milliseconds(milliseconds));
}

void ccLineSocket::Close() {
    if (fd_) {
        // beforeClose runs while the descriptor is still open and registered.
        beforeClose();
        Reactor::ForThisThread().Remove(fd_.get());
        fd_.reset();
    }
    // Calling Close again only sets the flags again.
    closed_ = true;
    connected_ = false;
}

bool ccLineSocket::HasLine() { return lines_.HasLine(); }

size_t ccLineSocket::LineCount() { return lines_.LineCount(); }

// Taken straight from the buffer: these bytes are neither logged nor counted as message content.
std::string ccLineSocket::ReadAll() { return lines_.TakeAll(); }

bool ccLineSocket::PumpMessages() {
    Reactor::ForThisThread().Pump(std::chrono::milliseconds(0));
    return true;
}

bool ccLineSocket::IsPeerConnected() const {
    if (!fd_) return false;
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    // True while the kernel still reports a peer address for the descriptor; always false when
    // there is no descriptor.
    return ::getpeername(fd_.get(), reinterpret_cast<sockaddr*>(&peer), &length) == 0;
}

}  // namespace korvex
