#pragma once
// The rules every downloaded message text passes on its way into the message
// file, whatever the protocol.
#include <string_view>

namespace korvex {

class cMessage;

// True when the first line of a message is no header line: it holds no ":",
// or its name part holds a blank, ";", "." or ",".
bool NeedsReceivedPrefix(std::string_view firstLine);

// Feeds the lines of one message into its file: the first line gets
// "Received: " in front when it is no header line, so that the message starts
// with a header.
class DownloadBody {
public:
    explicit DownloadBody(cMessage& message) : message_(message) {}
    // Appends one line (with its line end) as it belongs to the message.
    void Append(std::string_view line);
    // The number of lines appended so far.
    long long Lines() const { return lines_; }

private:
    cMessage& message_;
    long long lines_ = 0;
};

}  // namespace korvex
