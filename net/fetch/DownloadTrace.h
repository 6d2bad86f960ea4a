#pragma once
// What one mailbox call has received so far, for the failure report: the bytes
// read and the last five lines.
#include <array>
#include <string>
#include <string_view>

namespace korvex {

class ccAbstractSocket;

class DownloadTrace {
public:
    // Counts a received line (its line end included) and keeps it among the
    // last five.
    void Received(std::string_view line);
    // The socket's next reply (ReadReply) or next line (ReadLine), counted.
    // An empty line is an aborted wait or a trickle past the overall limit,
    // never a line: it throws the time-out text 68.
    std::string ReplyFrom(ccAbstractSocket& socket);
    std::string LineFrom(ccAbstractSocket& socket);
    // The same for a line of message text: counted, but kept among the last
    // lines only as "[message text]", since the report goes to the log.
    std::string ContentFrom(ccAbstractSocket& socket);
    long long BytesRead() const { return bytes_; }
    // " [N bytes read, last lines: 'a/b/c/d/e']", oldest line first, line ends
    // removed.
    std::string Report() const;

private:
    std::array<std::string, 5> last_;
    size_t next_ = 0;  // slot of the oldest line
    long long bytes_ = 0;
};

}  // namespace korvex
