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
// with a header. A line longer than the socket's line cap arrives in pieces
// without line end; each piece is stored as it comes (the file then breaks
// that line, which no mail standard allows anyway, into lines of the cap's
// length) so that no line is ever held whole. Downloaded text is untrusted:
// the headers the service writes for itself are renamed in it.
class DownloadBody {
public:
    explicit DownloadBody(cMessage& message) : message_(message) {}
    // Appends one line (with its line end) or one piece of an overlong line.
    void Append(std::string_view line);
    // The number of lines begun so far.
    long long Lines() const { return lines_; }
    // False while the pieces of an overlong line are coming: the next text
    // continues that line (no end marker, no leading-dot rule applies to it).
    bool AtLineStart() const { return atLineStart_; }

private:
    cMessage& message_;
    long long lines_ = 0;
    bool atLineStart_ = true;
};

}  // namespace korvex
