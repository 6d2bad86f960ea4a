#pragma once
// The archive: a copy "<number>.eml" of every queued message file in a folder
// tree chosen by ArchiveMode. Copies are never overwritten, so a message that
// stays queued and is archived again leaves its first copy as it was.
#include <ctime>
#include <string>

#include "message/queue/MessageQueue.h"

namespace korvex {

class Korvex_Configuration;

struct ArchiveSettings {
    // 0 off; 1 all in folder; 2 a subfolder per day ("20160303"); 3 a
    // subfolder per month ("201603"); 4 a subfolder per source mailbox.
    // Other values count as off.
    unsigned mode = 0;
    std::string folder;        // off when 2 characters or fewer
    bool dontArchiveSpam = false;

    static ArchiveSettings From(const Korvex_Configuration& config);
    bool Enabled() const { return mode >= 1 && mode <= 4 && folder.size() > 2; }
};

// folder with every run of "/" made one and one "/" at the end.
std::string NormalizedArchiveFolder(const std::string& folder);

// A source mailbox name usable as one folder name: each of "/", "\", "*",
// "?", "<", ">", "|" becomes "-"; a name of dots only ("." or "..") becomes
// dashes, so that it can never name the archive folder's parent.
std::string FolderSafeName(const std::string& mailbox);

// The folder (ending in "/") that mode puts message into at local time now.
std::string ArchiveTargetFolder(const ArchiveSettings& settings, const cMessage& message, std::time_t now);

// Copies each queued message that is not yet archived (and not spam when
// dontArchiveSpam) into its target folder, creating that one folder level
// when missing, and marks it archived. Does nothing when the settings are off
// or the queue is empty; logs text 262 otherwise. A failed copy is not
// reported and still marks the message: the archive is a courtesy record,
// and the copy of an earlier cycle may already be there. Never throws for a
// file system failure.
void ArchiveQueue(MessageQueue& queue, const ArchiveSettings& settings, std::time_t now = std::time(nullptr));

}  // namespace korvex
