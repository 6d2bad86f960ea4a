#pragma once
// The system user the service runs as, and the owner of what it writes.
#include <sys/types.h>

#include <ostream>
#include <string>

namespace korvex {

// While it lives, a process running as root acts (effective user and group)
// as the owner of folder when that owner is not root, so that files root
// would create there (a new store, its journal, an export) belong to the
// service. Does nothing when not root or when the folder is missing or
// belongs to root. Restores root on destruction.
class FolderOwnerIdentity {
public:
    explicit FolderOwnerIdentity(const std::string& folder);
    ~FolderOwnerIdentity();
    FolderOwnerIdentity(const FolderOwnerIdentity&) = delete;
    FolderOwnerIdentity& operator=(const FolderOwnerIdentity&) = delete;

    bool Active() const { return active_; }

private:
    bool active_ = false;
    gid_t savedGid_ = 0;
};

// For a source build's "korvexctl install": as root, creates the system user
// kServiceUser when missing (useradd) and gives it programFolder and
// everything in it. Not root: says what to run. Progress and advice go to
// out; false when the user could not be made or the folder not handed over.
bool PrepareServiceUser(const std::string& programFolder, std::ostream& out);

}  // namespace korvex
