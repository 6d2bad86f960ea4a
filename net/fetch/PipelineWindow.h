#pragma once
// The commands a pipelining conversation has sent and not yet had answered:
// at most kMaxCommands of them and no more than kMaxBytes of expected reply
// in flight, so that the server is never idle waiting for our next command
// and what it sends ahead stays bounded. One command always fits.
#include <cstddef>
#include <deque>
#include <utility>
#include <vector>

namespace korvex {

class PipelineWindow {
public:
    static constexpr size_t kMaxCommands = 64;
    // About what a 20 ms round trip at 50 MB/s holds.
    static constexpr long long kMaxBytes = 1024 * 1024;

    explicit PipelineWindow(size_t maxCommands = kMaxCommands, long long maxBytes = kMaxBytes)
        : maxCommands_(maxCommands), maxBytes_(maxBytes) {}

    // True when a command whose reply is expected to bring `expectedBytes`
    // (a size the server announced; negative counts as 0) may be sent now.
    bool Fits(long long expectedBytes) const;
    // Records a sent command for item (the caller's index).
    void Push(size_t item, long long expectedBytes);
    // Removes the oldest command and returns its item. Empty() must be false.
    size_t Pop();
    // Removes the first command for item (answered out of order); false when
    // none is in flight.
    bool Remove(size_t item);
    // The items in flight, oldest first.
    std::vector<size_t> Items() const;
    bool Empty() const { return items_.empty(); }
    size_t Size() const { return items_.size(); }

private:
    size_t maxCommands_;
    long long maxBytes_;
    std::deque<std::pair<size_t, long long>> items_;
    long long bytes_ = 0;
};

}  // namespace korvex
