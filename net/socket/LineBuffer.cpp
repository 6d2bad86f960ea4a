#include "net/socket/LineBuffer.h"

#include <algorithm>
#include <utility>

namespace korvex {

void LineBuffer::Append(std::string_view chunk) {
    std::lock_guard<std::mutex> guard(lock_);
    const size_t oldSize = partial_.size();
    partial_.append(chunk);
    std::replace(partial_.begin() + static_cast<std::ptrdiff_t>(oldSize), partial_.end(), '\0', ' ');
    const size_t searchFrom = oldSize == 0 ? 0 : oldSize - 1;
    // Cut at each CR LF; a CR that came last in the previous chunk still
    // pairs with an LF at the start of this one.
    size_t start = 0;
    size_t pos = partial_.find("\r\n", searchFrom);
    for (;;) {
        // An overlong line goes on in pieces. A piece never ends in the CR of
        // a CR LF: that pair would lie within kMaxLine of the line start (a
        // CR that came last may still pair with the next chunk's LF).
        const size_t end = pos != std::string::npos ? pos
                           : !partial_.empty() && partial_.back() == '\r' ? partial_.size() - 1
                                                                        : partial_.size();
        const size_t content = end > start ? end - start : 0;
        if (content > kMaxLine) {
            lines_.push_back(partial_.substr(start, kMaxLine));
            queuedBytes_ += kMaxLine;
            start += kMaxLine;
            continue;
        }
        if (pos == std::string::npos) break;
        lines_.push_back(partial_.substr(start, pos + 2 - start));
        queuedBytes_ += pos + 2 - start;
        start = pos + 2;
        pos = partial_.find("\r\n", start);
    }
    if (start > 0) partial_.erase(0, start);
}

bool LineBuffer::Full() const {
    std::lock_guard<std::mutex> guard(lock_);
    return queuedBytes_ > kMaxQueued;
}

bool LineBuffer::HasLine() const {
    std::lock_guard<std::mutex> guard(lock_);
    return !lines_.empty();
}

size_t LineBuffer::LineCount() const {
    std::lock_guard<std::mutex> guard(lock_);
    return lines_.size();
}

bool LineBuffer::PartialEmpty() const {
    std::lock_guard<std::mutex> guard(lock_);
    return partial_.empty();
}

std::string LineBuffer::TakeLine() {
    std::lock_guard<std::mutex> guard(lock_);
    if (lines_.empty()) return {};
    std::string line = std::move(lines_.front());
    lines_.pop_front();
    queuedBytes_ -= line.size();
    return line;
}

std::string LineBuffer::TakePartial() {
    std::lock_guard<std::mutex> guard(lock_);
    return std::exchange(partial_, std::string());
}

std::string LineBuffer::TakeAll() {
    std::lock_guard<std::mutex> guard(lock_);
    std::string all;
    for (auto& line : lines_) all += line;
    lines_.clear();
    queuedBytes_ = 0;
    all += partial_;
    partial_.clear();
    return all;
}

void LineBuffer::Clear() {
    std::lock_guard<std::mutex> guard(lock_);
    lines_.clear();
    queuedBytes_ = 0;
    partial_.clear();
}

}  // namespace korvex
