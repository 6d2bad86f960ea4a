/*
 * Lets a root process act as a folder's non-root owner for a scope, and prepares the service user
 * and its program folder. FolderOwnerIdentity switches only the effective ids and records the
 * group it replaced, so that its destructor can return to root and that group. PrepareServiceUser
 * creates the user with useradd when run as root, then hands the folder tree to it; when not root
 * it only prints advice.
 */
#include "service/shell/ServiceUser.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/RunProgram.h"
#include "service/shell/UnitInstaller.h"

namespace korvex {
namespace fs = std::filesystem;

FolderOwnerIdentity::FolderOwnerIdentity(const std::string& folder) {
    struct stat st{};
    // Each of these three cases returns with active_ still false, so the destructor changes
    // nothing.
    if (::geteuid() != 0 || ::stat(folder.c_str(), &st) != 0 || st.st_uid == 0) return;
    savedGid_ = ::getegid();
    // group first: once the user is no longer root it may not change the group
    if (::setegid(st.st_gid) != 0) return;
    // If the user switch fails, the group is put back so that the object never leaves a
    // half-finished switch.
    if (::seteuid(st.st_uid) != 0) {
        (void)::setegid(savedGid_);
        return;
    }
    active_ = true;
}

// The user goes back to root first, because only with root's effective uid may the group be set
// back.
FolderOwnerIdentity::~FolderOwnerIdentity() {
    if (!active_) return;
    (void)::seteuid(0);
    (void)::setegid(savedGid_);
}

bool PrepareServiceUser(const std::string& programFolder, std::ostream& out) {
    const std::string user = kServiceUser;
    if (::geteuid() != 0) {
        if (!::getpwnam(user.c_str()))
            out << "The service runs as user " << user << ", which does not exist: as root run\n  useradd --system "
                << "--user-group --no-create-home --home-dir " << programFolder << " --shell /usr/sbin/nologin "
                << user << "\n  chown -R " << user << ": " << programFolder << "\n";
        // When not root, only advice is printed and the result is still true, since nothing was
        // attempted.
        return true;
    }
    if (!::getpwnam(user.c_str())) {
        const auto made = RunProgram({"useradd", "--system", "--user-group", "--no-create-home", "--home-dir",
                                      programFolder, "--shell", "/usr/sbin/nologin", user});
        // The user counts as made only when both the exit code and a fresh lookup succeed.
        if (made.exitCode != 0 || !::getpwnam(user.c_str())) {
            out << "Cannot create the service user " << user << " (useradd failed).\n";
            return false;
        }
        out << "Created the system user " << user << ".\n";
    }
    const passwd* entry = ::getpwnam(user.c_str());
    std::error_code ec;
    fs::create_directories(programFolder, ec);
    // lchown: a link in the folder must not hand its target to the service
    bool all = ::lchown(programFolder.c_str(), entry->pw_uid, entry->pw_gid) == 0;
    // The lchown call comes before "&& all" so every entry is still tried after a failure; an
    // iteration error ends the walk and makes the result false.
    for (auto it = fs::recursive_directory_iterator(programFolder, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        all = ::lchown(it->path().c_str(), entry->pw_uid, entry->pw_gid) == 0 && all;
    ::chmod(programFolder.c_str(), 0750);
    if (!all || ec) out << "Could not hand every file of " << programFolder << " to " << user << ".\n";
    return all && !ec;
}

}  // namespace korvex
