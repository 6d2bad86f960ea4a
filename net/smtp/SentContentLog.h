#pragma once
// What the log shows of the message text sent after DATA: one summary line
// "> [message: N lines, B bytes]" (the closing "." line included, as on the
// receiving side), or every line when the logger asks for the full trace
// (Advanced\Log_Message_Content, for debugging). Message text is a secret of
// its senders and recipients.
#include <string>
#include <string_view>

namespace korvex {

class ProtocolLogger;

class SentContentLog {
public:
    // logger may be nullptr (nothing is logged, the counts still run).
    explicit SentContentLog(ProtocolLogger* logger);
    // Counts data as it goes over the wire (CR LF lines, dot-stuffed); a line
    // may continue in the next call.
    void Add(std::string_view wire);
    // Writes the summary line (or the unterminated rest of the full trace).
    void Finish();
    long long Lines() const { return lines_; }
    long long Bytes() const { return bytes_; }

private:
    ProtocolLogger* logger_;
    bool fullTrace_;
    long long lines_ = 0;
    long long bytes_ = 0;
    std::string partial_;  // the line begun, full trace only
};

}  // namespace korvex
