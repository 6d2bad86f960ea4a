#pragma once
// Removes the files of delivered messages on a thread of its own, each only
// after the delivered-message journal entries written before it are synced:
// the sync and the file system's work on a removal (a discard on some disks)
// stay off the path of the SMTP conversation, and one sync serves every file
// handed over meanwhile. A killed process loses nothing by the delay: the
// entries are written before a file is handed over, and a file still on disk
// is dropped as a duplicate when it is offered again.
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace korvex {

class SentIdsJournal;

class DeliveredFileRemover {
public:
    explicit DeliveredFileRemover(SentIdsJournal& journal);
    ~DeliveredFileRemover();
    DeliveredFileRemover(const DeliveredFileRemover&) = delete;
    DeliveredFileRemover& operator=(const DeliveredFileRemover&) = delete;

    // Removes path once the journal is synced; at once when no thread could
    // be started. Everything handed over is removed when the object goes.
    void Remove(std::string path);

private:
    void run();
    void removeAll(std::vector<std::string>& paths);

    SentIdsJournal& journal_;
    std::mutex lock_;
    std::condition_variable wake_;
    std::vector<std::string> due_;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace korvex
