#include "service/shell/FolderOwnerIdentity.h"

#include <sys/stat.h>
#include <unistd.h>


namespace korvex {
FolderOwnerIdentity::FolderOwnerIdentity(const std::string& folder) {
    struct stat st{};
    if (::geteuid() != 0 || ::stat(folder.c_str(), &st) != 0 || st.st_uid == 0) return;
    savedGid_ = ::getegid();
    // group first: once the user is no longer root it may not change the group
    if (::setegid(st.st_gid) != 0) return;
    if (::seteuid(st.st_uid) != 0) {
        (void)::setegid(savedGid_);
        return;
    }
    active_ = true;
}

FolderOwnerIdentity::~FolderOwnerIdentity() {
    if (!active_) return;
    (void)::seteuid(0);
    (void)::setegid(savedGid_);
}

}  // namespace korvex
