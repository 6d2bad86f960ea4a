/*
 * Implements ccAbstractSocket over a LineBuffer that the constructor fills once with the whole
 * input. ReadReply, ReadLine, DrainLines and ReadAll all consume that one buffer in order. Every
 * send, setting or lifecycle call is accepted and then dropped. next() serves complete lines
 * first, then whatever partial tail is left.
 */
#pragma once
// A connection whose peer is the fuzzer's input: every byte of it is what the
// server "sent", cut into lines by the same LineBuffer the real sockets use.
// When the input is used up, reads fail as if the server had closed.
#include <string>
#include <string_view>

#include "base/ccException.h"
#include "log/Catalogue.h"
#include "net/socket/LineBuffer.h"
#include "net/socket/ccAbstractSocket.h"

namespace korvex::fuzz {

class FuzzSocket : public ccAbstractSocket {
public:
    explicit FuzzSocket(std::string_view input) { lines_.Append(input); }

    bool Create() override { return true; }
    bool Create(unsigned, int, long, const std::string&) override { return true; }
    bool Connect(const std::string&, unsigned) override { return true; }
    std::string ReadReply() override {
        for (;;) {
            std::string line = next();
            // A piece cut at exactly kMaxLine marks a line the buffer had to split, and it is
            // rejected like an oversize reply.
            if (lines_.IsPiece(line) && line.size() == LineBuffer::kMaxLine) throw ccException("Reply line too long");
            const size_t first = line.find_first_not_of(" \t\r\n");
            // Leading blanks and line ends are removed; anything shorter than three characters
            // after that is skipped and the loop reads on, so short filler lines never reach the
            // session.
            line.erase(0, first == std::string::npos ? line.size() : first);
            if (line.size() >= 3) return line;
        }
    }
    std::string ReadLine() override { return next(); }
    void DrainLines() override {
        // At most kMaxDrainLines complete lines are dropped, and a partial tail stays in the
        // buffer.
        for (size_t n = 0; n < kMaxDrainLines && lines_.HasLine(); ++n) lines_.TakeLine();
    }
    // Sends report every byte as written, so the session never sees a send failure.
    int SendLine(const std::string& text) override { return static_cast<int>(text.size()); }
    int SendRaw(const char*, size_t length) override { return static_cast<int>(length); }
    void WaitSendReady(int) override {}
    void Close() override {}
    bool HasLine() override { return lines_.HasLine(); }
    size_t LineCount() override { return lines_.LineCount(); }
    std::string ReadAll() override { return lines_.TakeAll(); }
    void BeginMessageContent() override {}
    void EndMessageContent() override {}
    void SetOverallLimit(std::chrono::seconds, long long) override {}
    void Abort() override {}
    void SetTimeout(int seconds) override { timeout_ = seconds; }
    int Timeout() const override { return timeout_; }
    void SetLogger(ProtocolLogger*) override {}
    ProtocolLogger* Logger() const override { return nullptr; }
    void SetClock(std::shared_ptr<const SocketClock>) override {}
    bool PumpMessages() override { return true; }

private:
    std::string next() {
        if (lines_.HasLine()) return lines_.TakeLine();
        std::string rest = lines_.TakePartial();
        // Only an empty tail throws; a non-empty tail without a line end is returned as one last
        // line.
        if (rest.empty()) throw ccException(CatalogueText(Text::ConnectionClosed));
        return rest;
    }

    LineBuffer lines_;
    int timeout_ = 10;
};

}  // namespace korvex::fuzz
