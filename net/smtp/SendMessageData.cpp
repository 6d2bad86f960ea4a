#include "net/smtp/SendMessageData.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "log/Catalogue.h"
#include "base/ccException.h"
#include "base/UniqueFd.h"
#include "net/smtp/SentContentLog.h"
#include "net/socket/ccAbstractSocket.h"

namespace korvex {

namespace {

constexpr size_t kReadBlock = 64 * 1024;
constexpr size_t kSendBlock = 256 * 1024;
// Polls of 100 ms without a single byte taken before the receiver counts as gone.
constexpr int kMaxStalls = 100;
constexpr int kStallWaitMs = 100;

// Turns file bytes into SMTP data lines, block by block: a line may span blocks.
class DataLineWriter {
public:
    void Add(std::string_view bytes, std::string& out) {
        const char* at = bytes.data();
        const char* const end = at + bytes.size();
        while (at < end) {
            const char c = *at;
            if (pendingCr_) {
                pendingCr_ = false;
                if (c == '\n') {
                    out += "\r\n";
                    atLineStart_ = true;
                    ++at;
                    continue;
                }
                out += '\r';  // a bare CR inside a line is message text
            }
            if (c == '\r') {
                pendingCr_ = true;
                atLineStart_ = false;
                ++at;
            } else if (c == '\n') {
                out += "\r\n";
                atLineStart_ = true;
                ++at;
            } else {
                if (atLineStart_ && c == '.') out += '.';
                atLineStart_ = false;
                // The rest of the line up to its CR or LF goes as it is, in one piece.
                const char* run = runEnd(at, end);
                out.append(at, static_cast<size_t>(run - at));
                at = run;
            }
        }
    }
    // Completes an unterminated last line.
    void Finish(std::string& out) {
        if (pendingCr_ || !atLineStart_) out += "\r\n";
        pendingCr_ = false;
        atLineStart_ = true;
    }

private:
    // The first CR or LF in [from, end), or end.
    static const char* runEnd(const char* from, const char* end) {
        const size_t size = static_cast<size_t>(end - from);
        const auto* lf = static_cast<const char*>(std::memchr(from, '\n', size));
        const char* limit = lf != nullptr ? lf : end;
        const auto* cr = static_cast<const char*>(std::memchr(from, '\r', static_cast<size_t>(limit - from)));
        return cr != nullptr ? cr : limit;
    }

    bool atLineStart_ = true;
    bool pendingCr_ = false;
};

// The whole transfer has the socket's time-out plus one second per
// kMinBytesPerSecond bytes of the file: a receiver that takes a few bytes now
// and then never trips the stall count, but trips this. Lifted at the end:
// the final reply has its own time-out.
class TransferLimit {
public:
    TransferLimit(ccAbstractSocket& socket, long long bytes) : socket_(socket) {
        socket_.SetOverallLimit(std::chrono::seconds(socket_.Timeout() + bytes / kMinBytesPerSecond), 0);
    }
    ~TransferLimit() { socket_.SetOverallLimit(std::chrono::seconds(-1), 0); }
    TransferLimit(const TransferLimit&) = delete;
    TransferLimit& operator=(const TransferLimit&) = delete;

private:
    ccAbstractSocket& socket_;
};

// Hands all of data to the socket, waiting while the receiver's window is full.
void sendAll(ccAbstractSocket& socket, const std::string& data, int& total, SentContentLog& log) {
    log.Add(data);
    size_t offset = 0;
    int stalls = 0;
    while (offset < data.size()) {
        const int taken = socket.SendRaw(data.data() + offset, data.size() - offset);
        if (taken > 0) {
            offset += static_cast<size_t>(taken);
            total += taken;
            stalls = 0;
            continue;
        }
        if (++stalls > kMaxStalls) throw ccException(CatalogueText(Text::LocalServerStopped, total));
        socket.WaitSendReady(kStallWaitMs);
        socket.PumpMessages();
    }
}

}  // namespace

int SendMessageData(ccAbstractSocket& socket, const std::string& path, std::mutex* fileLock) {
    if (fileLock != nullptr) std::lock_guard<std::mutex> waitForWriters(*fileLock);
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) throw ccException(errnoText("open", path));
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) throw ccException(errnoText("fstat", path));
    const TransferLimit limit(socket, static_cast<long long>(info.st_size));
    SentContentLog log(socket.Logger());
    DataLineWriter writer;
    std::string block(kReadBlock, '\0');
    std::string out;
    out.reserve(kSendBlock + 2 * kReadBlock + 8);
    int total = 0;
    for (;;) {
        const ssize_t n = ::read(file.get(), block.data(), block.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw ccException(errnoText("read", path));
        if (n == 0) break;
        writer.Add(std::string_view(block.data(), static_cast<size_t>(n)), out);
        if (out.size() >= kSendBlock) {
            sendAll(socket, out, total, log);
            out.clear();
        }
    }
    writer.Finish(out);
    out += ".\r\n";
    sendAll(socket, out, total, log);
    log.Finish();
    return total;
}

}  // namespace korvex
