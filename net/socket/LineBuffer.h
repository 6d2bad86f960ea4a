#pragma once
// The received side of a line-oriented connection: bytes go in as they
// arrive, complete lines come out. A line ends only at CR LF, so message text
// with bare LF or bare CR passes through unchanged; NUL bytes become blanks.
// Memory stays bounded whatever a peer sends: a line longer than kMaxLine is
// queued in pieces of kMaxLine bytes without line end (IsPiece), and the
// receiver stops reading while kMaxQueued bytes wait (Full).
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>

namespace korvex {

class LineBuffer {
public:
    // Room for the longest legitimate reply: the one-line IMAP SEARCH answer
    // of a mailbox of some 40,000 messages.
    static constexpr size_t kMaxLine = 256 * 1024;
    static constexpr size_t kMaxQueued = 1024 * 1024;

    // True for a piece of an overlong line: queued text without CR LF.
    static bool IsPiece(std::string_view line) { return !line.ends_with("\r\n"); }

    // Adds a received chunk: NUL bytes become spaces, every CR LF completes a
    // line that keeps its CR LF; the rest stays partial.
    void Append(std::string_view chunk);

    bool HasLine() const;
    size_t LineCount() const;
    bool PartialEmpty() const;
    // True while more than kMaxQueued bytes wait to be taken.
    bool Full() const;
    // The oldest complete line, or "" when none is queued.
    std::string TakeLine();
    // The bytes after the last complete line; empties them.
    std::string TakePartial();
    // Every queued line and the partial bytes in arrival order; empties all.
    std::string TakeAll();
    void Clear();

private:
    // Guards everything below: the abort path and the readers may run on
    // other threads than the receiving one.
    mutable std::mutex lock_;
    std::deque<std::string> lines_;
    std::string partial_;
    size_t queuedBytes_ = 0;  // bytes in lines_
};

}  // namespace korvex
