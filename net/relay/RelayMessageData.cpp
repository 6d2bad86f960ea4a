/*
 * Streams the DATA section into an existing message file through a 256 KiB buffer, removing dot
 * stuffing and counting bytes and lines. It hands each line, cut at 64 KiB, to the observer.
 */
#include "net/relay/RelayMessageData.h"

#include <fcntl.h>
#include <unistd.h>

#include "base/DurableFile.h"
#include "base/ccException.h"

namespace korvex {
namespace {
constexpr size_t kWriteChunk = 256 * 1024;
// The observer (the header parser) sees lines up to this length whole; the
// rest of a longer line is only written.
constexpr size_t kObservedLine = 64 * 1024;
}  // namespace

// Opened without O_CREAT, so the file must already exist.
RelayMessageData::RelayMessageData(const std::string& path, long long maxBytes, LineObserver observer)
    : path_(path), fd_(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC)), maxBytes_(maxBytes),
      observer_(std::move(observer)) {
    if (!fd_) throw ccException(errnoText("open", path));
}

bool RelayMessageData::Take(std::string_view piece) {
    const bool complete = piece.ends_with("\r\n");
    // Only a piece that begins a line after a full CR LF can end the data.
    if (atLineStart_ && piece == ".\r\n") return true;
    if (atLineStart_ && piece.starts_with(".")) piece.remove_prefix(1);
    atLineStart_ = complete;
    bytes_ += static_cast<long long>(piece.size());
    if (complete) ++lines_;
    // Crossing the limit drops what is still buffered; chunks already flushed stay in the file.
    if (!tooLarge_ && maxBytes_ > 0 && bytes_ > maxBytes_) {
        tooLarge_ = true;
        buffer_.clear();
    }
    if (tooLarge_) return false;
    write(piece);
    if (!observer_) return false;
    if (complete && lineSoFar_.empty()) {
        observer_(piece);
    } else {
        // Pieces of 40000, 40000 and 1002 bytes leave 40000, then 65536, then nothing more, so the
        // observer gets 65536 bytes without the CR LF.
        if (lineSoFar_.size() < kObservedLine) lineSoFar_.append(piece.substr(0, kObservedLine - lineSoFar_.size()));
        if (complete) {
            observer_(lineSoFar_);
            lineSoFar_.clear();
        }
    }
    return false;
}

void RelayMessageData::write(std::string_view bytes) {
    buffer_.append(bytes);
    if (buffer_.size() >= kWriteChunk) flush();
}

void RelayMessageData::flush() {
    if (buffer_.empty()) return;
    if (!WriteAll(fd_.get(), buffer_)) throw ccException(errnoText("write", path_));
    buffer_.clear();
}

void RelayMessageData::Finish() {
    flush();
    if (!CloseChecked(fd_)) throw ccException(errnoText("close", path_));
}

}  // namespace korvex
