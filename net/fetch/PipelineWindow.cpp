/*
 * Tracks sent but unanswered pipelined commands in FIFO order with the expected reply bytes of
 * each. Fits gates Push, and Pop or Remove free their share of the byte total.
 */
#include "net/fetch/PipelineWindow.h"

#include <algorithm>

namespace korvex {

// An empty window accepts anything. Otherwise, with the default 1 MiB limit and 900 KiB in flight,
// a 200 KiB reply must wait.
bool PipelineWindow::Fits(long long expectedBytes) const {
    if (items_.empty()) return true;
    // A size from the server is its word only: clamped, it cannot wrap the sum.
    const long long bytes = std::clamp(expectedBytes, 0LL, maxBytes_);
    return items_.size() < maxCommands_ && bytes_ + bytes <= maxBytes_;
}

void PipelineWindow::Push(size_t item, long long expectedBytes) {
    const long long bytes = std::clamp(expectedBytes, 0LL, maxBytes_);
    items_.emplace_back(item, bytes);
    bytes_ += bytes;
}

// Calling Pop on an empty window is not allowed.
size_t PipelineWindow::Pop() {
    const auto [item, bytes] = items_.front();
    items_.pop_front();
    bytes_ -= bytes;
    return item;
}

bool PipelineWindow::Remove(size_t item) {
    const auto at = std::find_if(items_.begin(), items_.end(), [item](const auto& i) { return i.first == item; });
    if (at == items_.end()) return false;
    bytes_ -= at->second;
    items_.erase(at);
    return true;
}

std::vector<size_t> PipelineWindow::Items() const {
    std::vector<size_t> items;
    for (const auto& [item, bytes] : items_) items.push_back(item);
    return items;
}

}  // namespace korvex
