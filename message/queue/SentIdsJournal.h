#pragma once
// The journal of the delivered-message list ("msgids.jnl"): what a delivery
// run adds between two full saves of "msgids.tmp", appended entry by entry
// (each as in msgids.tmp version 2, no header). A written entry survives a
// killed process; Sync makes the entries written so far survive a power loss.
// LoadMessageIds reads it after the list; SaveMessageIds removes it.
#include <mutex>
#include <span>
#include <string>

#include "base/UniqueFd.h"
#include "message/queue/cMessage_Sent.h"

namespace korvex {

class SentIdsJournal {
public:
    explicit SentIdsJournal(std::string folder);

    // Writes entries at the end of the journal, creating it (its name synced
    // with the folder) on first use. A failed write logs text 78; false then.
    bool Append(std::span<const cMessage_Sent> entries);
    // fdatasync of what was appended; may run on another thread than Append.
    // True when nothing was appended yet. A failure logs text 78; false then.
    bool Sync();

private:
    std::string folder_;
    std::mutex lock_;  // guards fd_'s opening; write and fdatasync need no lock
    UniqueFd fd_;
};

}  // namespace korvex
