#pragma once
// Root acting as the owner of the service's program folder.
#include <sys/types.h>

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

}  // namespace korvex
