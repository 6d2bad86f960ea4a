/*
 * Counts sent message data and logs either one summary line or, in full trace, each line.
 */
#include "net/smtp/SentContentLog.h"

#include <algorithm>

#include "net/socket/ProtocolLogger.h"

namespace korvex {

// A disabled logger counts as none, and the full trace needs both an enabled logger and
// logMessageContent.
SentContentLog::SentContentLog(ProtocolLogger* logger)
    : logger_(logger != nullptr && logger->enabled ? logger : nullptr),
      fullTrace_(logger_ != nullptr && logger_->logMessageContent) {}

void SentContentLog::Add(std::string_view wire) {
    bytes_ += static_cast<long long>(wire.size());
    lines_ += std::count(wire.begin(), wire.end(), '\n');
    if (!fullTrace_) return;
    // Each LF completes a line, which is logged without its line end; the rest waits in partial_.
    // So Add("A\r\nB") then Add("C\r\n") counts 2 lines and logs "> A" and "> BC".
    for (size_t end = wire.find('\n'); end != std::string_view::npos; end = wire.find('\n')) {
        partial_.append(wire.substr(0, end + 1));
        wire.remove_prefix(end + 1);
        while (!partial_.empty() && (partial_.back() == '\n' || partial_.back() == '\r')) partial_.pop_back();
        logger_->Write("> " + partial_);
        partial_.clear();
    }
    partial_.append(wire);
}

void SentContentLog::Finish() {
    if (logger_ == nullptr) return;
    if (!fullTrace_) {
        logger_->Write(MessageSummary(">", lines_, bytes_));
    } else if (!partial_.empty()) {
        logger_->Write("> " + partial_);
        partial_.clear();
    }
}

}  // namespace korvex
