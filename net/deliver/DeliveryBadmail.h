#pragma once
// Moving a refused message out of the queue into "badmail" or "toolarge".
#include <string>

namespace korvex {

class cMessage;

struct BadmailOptions {
    // VENTARO feature on: the message gets "X-IC-TransferState: <transferState>".
    bool ventaro = false;
    std::string transferState;
    // VENTARO export on: a copy goes to "export" as ".eml" first.
    bool exportCopy = false;
};

// Makes the message file durable and moves it into programFolder/subfolder
// (created when missing) with ".msg" replaced by ".eml". A file of that name
// already there is never overwritten: the new one gets "-1", "-2", ... before
// ".eml". Returns the new path. Throws ccException when the file cannot be
// moved; it then stays in the message store.
std::string MoveToFolderAsEml(cMessage& message, const std::string& programFolder, const std::string& subfolder,
                              const BadmailOptions& options);

}  // namespace korvex
