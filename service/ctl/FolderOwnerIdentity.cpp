#include "service/ctl/FolderOwnerIdentity.h"

#include <sys/stat.h>
#include <unistd.h>

namespace korvex {
namespace {

// The identity in force; only korvexctl's main thread switches.
const FolderOwnerIdentity* current = nullptr;

}  // namespace

FolderOwnerIdentity::FolderOwnerIdentity(const std::string& folder) {
    struct stat st{};
    if (current || ::geteuid() != 0 || ::stat(folder.c_str(), &st) != 0 || st.st_uid == 0) return;
    savedGid_ = ::getegid();
    ownerUid_ = st.st_uid;
    ownerGid_ = st.st_gid;
    // group first: once the user is no longer root it may not change the group
    if (::setegid(ownerGid_) != 0) return;
    if (::seteuid(ownerUid_) != 0) {
        (void)::setegid(savedGid_);
        return;
    }
    active_ = true;
    current = this;
}

FolderOwnerIdentity::~FolderOwnerIdentity() {
    if (!active_) return;
    becomeRoot();
    current = nullptr;
}

void FolderOwnerIdentity::becomeOwner() const {
    (void)::setegid(ownerGid_);
    (void)::seteuid(ownerUid_);
}

void FolderOwnerIdentity::becomeRoot() const {
    (void)::seteuid(0);
    (void)::setegid(savedGid_);
}

FolderOwnerIdentity::Suspended::Suspended() : owner_(current) {
    if (owner_) owner_->becomeRoot();
}

FolderOwnerIdentity::Suspended::~Suspended() {
    if (owner_) owner_->becomeOwner();
}

}  // namespace korvex
