#pragma once
// Root acting as the owner of the service's program folder.
#include <sys/types.h>

#include <string>

namespace korvex {

// While it lives, a process running as root acts (effective user and group)
// as the owner of folder when that owner is not root, so that the files root
// would create there (a new store, its write-ahead log) belong to the
// service. Does nothing when not root or when the folder is missing or
// belongs to root. Restores root on destruction. One at a time per process.
class FolderOwnerIdentity {
public:
    explicit FolderOwnerIdentity(const std::string& folder);
    ~FolderOwnerIdentity();
    FolderOwnerIdentity(const FolderOwnerIdentity&) = delete;
    FolderOwnerIdentity& operator=(const FolderOwnerIdentity&) = delete;

    bool Active() const { return active_; }

    // While it lives, the caller's own identity is back: for a file the
    // caller named (an export, an import) rather than one of the service's.
    class Suspended {
    public:
        Suspended();
        ~Suspended();
        Suspended(const Suspended&) = delete;
        Suspended& operator=(const Suspended&) = delete;

    private:
        const FolderOwnerIdentity* owner_;
    };

private:
    void becomeOwner() const;
    void becomeRoot() const;

    bool active_ = false;
    uid_t ownerUid_ = 0;
    gid_t ownerGid_ = 0;
    gid_t savedGid_ = 0;
};

}  // namespace korvex
