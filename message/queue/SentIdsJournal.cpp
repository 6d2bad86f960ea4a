/*
 * Appends delivered-message entries to the journal in one folder through a descriptor that is
 * opened on first use and kept in fd_. Sync flushes the data written through that descriptor. Both
 * methods log a failure and return false instead of throwing.
 */
#include "message/queue/SentIdsJournal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/DurableFile.h"
#include "base/ccException.h"
#include "log/Catalogue.h"
#include "log/LogWriter.h"
#include "message/queue/MemoryFiles.h"
#include "message/queue/QueueFileCodec.h"

namespace korvex {
namespace {

void logFailure(const std::string& reason) {
    LogLine(CatalogueText(Text::FileReadWriteFailed, kMessageIdsJournalFile) + " " + reason);
}

}  // namespace

SentIdsJournal::SentIdsJournal(std::string folder) : folder_(std::move(folder)) {}

bool SentIdsJournal::Append(std::span<const cMessage_Sent> entries) {
    if (entries.empty()) return true;
    QueueFileWriter out;
    // Entries are encoded before the lock is taken, so only opening and writing are serialized.
    for (const auto& entry : entries) EncodeSentEntry(out, entry);
    const std::string path = folder_ + "/" + kMessageIdsJournalFile;
    std::lock_guard guard(lock_);
    try {
        if (!fd_) {
            bool created = true;
            // O_EXCL shows whether this call created the file. Only a new name needs the folder
            // synced to survive a power loss.
            fd_ = UniqueFd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600));
            // An existing journal is opened again, without O_CREAT, for appending.
            if (!fd_ && errno == EEXIST) {
                created = false;
                fd_ = UniqueFd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW));
            }
            if (!fd_) throw ccException(errnoText("open", path));
            if (created) FsyncDirectory(folder_);
        }
        if (!WriteAll(fd_.get(), out.Bytes())) throw ccException(errnoText("write", path));
        return true;
    } catch (const ccException& error) {
        logFailure(error.Text());
        return false;
    }
}

bool SentIdsJournal::Sync() {
    int fd = -1;
    {
        std::lock_guard guard(lock_);
        // Only the descriptor number is read under the lock. fdatasync runs outside the lock, so a
        // slow flush does not hold up Append.
        fd = fd_.get();
    }
    // A descriptor below 0 means no Append has opened the journal yet, so there is nothing to
    // flush.
    if (fd < 0 || ::fdatasync(fd) == 0) return true;
    logFailure(errnoText("fdatasync", folder_ + "/" + kMessageIdsJournalFile));
    return false;
}

}  // namespace korvex
