#pragma once
// The queue of undelivered messages and its file "Messages.tmp", which carries
// it from one run to the next, and the start-up pass over orphaned message
// files and the pickup folder.
#include <memory>
#include <string>
#include <vector>

#include "message/cMessage.h"

namespace korvex {

using MessageQueue = std::vector<std::unique_ptr<cMessage>>;

inline constexpr const char* kQueueFileName = "Messages.tmp";
// A pickup file not renamed in is taken once it has not changed for this long.
inline constexpr int kPickupQuietSeconds = 2;

struct QueueLoadSettings {
    std::string folder = ".";          // the program folder
    MessageFileNamer* namer = nullptr; // nullptr: the process-wide namer
    bool replaceInvalidChars = false;  // ReplaceInvalidchars
};

// Makes every queued message file durable, then replaces folder/Messages.tmp
// (file version 4, records of version 8) through a temporary file, so that a
// crash leaves the old or the new queue. A failure logs text 78 and keeps the
// old file; returns false then.
bool SaveQueue(const MessageQueue& queue, const std::string& folder = ".");

// The bytes SaveQueue writes (no file access).
std::string EncodeQueue(const MessageQueue& queue);

// Start-up load: appends to queue the records of Messages.tmp whose files
// exist, then every "*.msg" file of the folder no record names (copied into a
// new message), then the "*.msg" and "*.eml" files of folder/pickup. A file
// of the old layout (version 2) is converted and saved instead. A queue file
// that is cut short or unreadable logs text 63; what it held before the damage
// is loaded and the orphan pass still runs, so no message file is left behind.
void LoadQueue(MessageQueue& queue, const QueueLoadSettings& settings);

// Only the records of folder/Messages.tmp (version 4) whose files exist, after
// interrupted rewrites were restored: no orphans, no pickup. For a queue kept
// in a folder of its own. A damaged file logs text 63 and keeps what was read.
void LoadQueueRecords(MessageQueue& queue, const QueueLoadSettings& settings);

}  // namespace korvex
