#include "net/deliver/DeliveredFileRemover.h"

#include <unistd.h>

#include <system_error>

#include "message/queue/SentIdsJournal.h"

namespace korvex {

DeliveredFileRemover::DeliveredFileRemover(SentIdsJournal& journal) : journal_(journal) {
    try {
        thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
        // Remove works in the caller's thread then.
    }
}

DeliveredFileRemover::~DeliveredFileRemover() {
    {
        std::lock_guard guard(lock_);
        stop_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
}

void DeliveredFileRemover::Remove(std::string path) {
    if (!thread_.joinable()) {
        std::vector<std::string> one{std::move(path)};
        return removeAll(one);
    }
    bool first = false;
    {
        std::lock_guard guard(lock_);
        first = due_.empty();
        due_.push_back(std::move(path));
    }
    if (first) wake_.notify_one();
}

// A failed sync is logged by the journal; the files go all the same, as they
// did before the journal: the worst a power loss can then bring is a second
// copy, never a lost message.
void DeliveredFileRemover::removeAll(std::vector<std::string>& paths) {
    journal_.Sync();
    for (const auto& path : paths) ::unlink(path.c_str());
    paths.clear();
}

void DeliveredFileRemover::run() {
    std::vector<std::string> paths;
    std::unique_lock lock(lock_);
    for (;;) {
        wake_.wait(lock, [this] { return stop_ || !due_.empty(); });
        if (due_.empty()) return;  // stopping with nothing left
        paths.swap(due_);
        lock.unlock();
        try {
            removeAll(paths);
        } catch (...) {
            // only the log line of a failed sync can throw (no memory): those files stay on disk
            paths.clear();
        }
        lock.lock();
    }
}

}  // namespace korvex
