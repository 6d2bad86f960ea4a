#pragma once
// The two memory files: "msgids.tmp" (identities already delivered, kept one
// hour) and "msguids.tmp" with its copy "msguids2.bak" (UIDs already
// downloaded). Both are replaced through a temporary file, never torn.
// Between two full saves a delivery appends what it adds to "msgids.jnl"
// (SentIdsJournal) instead of rewriting the whole list per message.
#include <ctime>
#include <string>
#include <vector>

#include "message/queue/cMessage_Sent.h"
#include "message/queue/cUID_Downloaded.h"

namespace korvex {

inline constexpr const char* kMessageIdsFile = "msgids.tmp";
inline constexpr const char* kMessageIdsJournalFile = "msgids.jnl";
inline constexpr const char* kUidsFile = "msguids.tmp";
inline constexpr const char* kUidsBackupFile = "msguids2.bak";

// Drops the entries stored 60 minutes or more before now (whole minutes), then
// writes folder/msgids.tmp (version 2) and removes msgids.jnl, whose entries
// it now holds. A failed write logs text 78 and keeps the journal; false then.
bool SaveMessageIds(std::vector<cMessage_Sent>& sent, const std::string& folder = ".",
                    std::time_t now = std::time(nullptr));

class QueueFileWriter;
// One entry as msgids.tmp version 2 and its journal hold it.
void EncodeSentEntry(QueueFileWriter& out, const cMessage_Sent& entry);

// Replaces sent with the entries of folder/msgids.tmp (versions 1 and 2), then
// those of msgids.jnl. A missing file leaves the list empty; a damaged one
// keeps what was read before the damage and logs text 78; a journal cut short
// by a crash keeps its whole entries.
void LoadMessageIds(std::vector<cMessage_Sent>& sent, const std::string& folder = ".");

// Writes msguids.tmp and then the same bytes to msguids2.bak. A failed write
// logs text 78; false then.
bool SaveUids(const std::vector<cUID_Downloaded>& uids, const std::string& folder = ".");

// Replaces uids with the entries of msguids.tmp; when that cannot be read,
// logs text 78 with "msguids.tmp" and reads msguids2.bak instead.
void LoadUids(std::vector<cUID_Downloaded>& uids, const std::string& folder = ".");

}  // namespace korvex
