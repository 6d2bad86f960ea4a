#pragma once
// The DATA section of one relayed message on its way into the message file.
// The data ends only at a line that is exactly "." after a CR LF: a bare LF
// or CR followed by "." is message text (no SMTP smuggling), and bare LF or CR
// are written as received. A leading "." of a line is the client's dot
// stuffing and is removed (RFC 5321 4.5.2): the file holds the message
// itself. Beyond the size limit nothing more is written, but the data is
// read on to its end so that the refusal comes at the right point.
#include <functional>
#include <string>
#include <string_view>

#include "base/UniqueFd.h"

namespace korvex {

class RelayMessageData {
public:
    // Each complete line of the message (with its CR LF) once written.
    using LineObserver = std::function<void(std::string_view line)>;

    // Writes into the existing (empty) file at path. Throws ccException when
    // it cannot be opened.
    RelayMessageData(const std::string& path, long long maxBytes, LineObserver observer);

    // Takes the next received piece: a line ending in CR LF, or a piece of a
    // longer line without it. True when it was the end of the data (nothing
    // of it is written). Throws ccException when the file cannot be written.
    bool Take(std::string_view piece);

    // Writes what is buffered and closes the file; the caller makes it
    // durable (with the queue record). Throws ccException.
    void Finish();

    bool TooLarge() const { return tooLarge_; }
    // Bytes of the message (after dot stuffing was removed), including those
    // beyond the limit that were not written.
    long long Bytes() const { return bytes_; }
    long long Lines() const { return lines_; }

private:
    void write(std::string_view bytes);
    void flush();

    std::string path_;
    UniqueFd fd_;
    long long maxBytes_;
    LineObserver observer_;
    std::string buffer_;
    std::string lineSoFar_;  // an overlong line's pieces, for the observer
    bool atLineStart_ = true;
    bool tooLarge_ = false;
    long long bytes_ = 0;
    long long lines_ = 0;
};

}  // namespace korvex
