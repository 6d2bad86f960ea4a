/*
 * Provides the single-instance lock. Acquire opens or creates the lock file, tries an exclusive
 * flock up to five times, then overwrites the file with this PID. The returned InstanceLock keeps
 * the descriptor open, so the lock lasts as long as the object. Holder probes with a non-blocking
 * shared lock and reads the PID only when that probe fails. IsDaemonProcess matches a PID's
 * executable against the daemon program.
 */
#include "service/shell/InstanceLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <thread>

#include "base/DurableFile.h"
#include "base/ccException.h"

namespace korvex {
namespace fs = std::filesystem;
namespace {

std::string lockPath(const std::string& folder) { return (fs::path(folder) / kLockFileName).string(); }

// Reads up to 31 bytes at offset 0 without moving the file position; an empty file or a read error
// gives 0, and atoi stops at the newline, so "1234\n" gives 1234.
int pidIn(int fd) {
    char text[32] = {};
    const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
    if (n <= 0) return 0;
    return std::atoi(text);
}

}  // namespace

std::optional<InstanceLock> InstanceLock::Acquire(const std::string& folder, bool wait, int& holderPid) {
    holderPid = 0;
    const std::string path = lockPath(folder);
    UniqueFd fd{::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644)};
    if (!fd) throw ccException(errnoText("open", path));
    // korvexctl looks with a shared lock for an instant: a few tries keep
    // such a look from passing for a running instance.
    bool locked = false;
    // Without wait, the five tries span about 400 ms of sleeps; with wait, flock blocks, so the
    // first try normally succeeds.
    for (int attempt = 0; attempt < 5 && !locked; ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        locked = ::flock(fd.get(), LOCK_EX | (wait ? 0 : LOCK_NB)) == 0;
        // EWOULDBLOCK means another holder and EINTR means a signal cut the wait; both count as a
        // failed try, and any other error throws.
        if (!locked && errno != EWOULDBLOCK && errno != EINTR) throw ccException(errnoText("flock", path));
    }
    if (!locked) {
        holderPid = pidIn(fd.get());
        return std::nullopt;
    }
    // Truncating first stops a shorter PID from leaving trailing digits of a longer earlier one.
    const std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(fd.get(), 0) != 0 || ::pwrite(fd.get(), pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size()))
        throw ccException(errnoText("write", path));
    return InstanceLock(std::move(fd));
}

std::optional<int> InstanceLock::Holder(const std::string& folder) {
    UniqueFd fd{::open(lockPath(folder).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)};
    if (!fd) return std::nullopt;
    if (::flock(fd.get(), LOCK_SH | LOCK_NB) == 0) return std::nullopt;  // nobody holds it; closing releases ours
    const int pid = pidIn(fd.get());
    if (pid <= 0) return std::nullopt;
    return pid;
}

bool IsDaemonProcess(int pid, const std::string& daemonPath) {
    const std::string exe = "/proc/" + std::to_string(pid) + "/exe";
    struct stat running {}, program {};
    // Comparing device and inode matches the program even when it is reached through a different
    // path or a symlink.
    if (::stat(exe.c_str(), &running) == 0 && !daemonPath.empty() && ::stat(daemonPath.c_str(), &program) == 0 &&
        running.st_dev == program.st_dev && running.st_ino == program.st_ino)
        return true;
    std::error_code ec;
    std::string target = fs::read_symlink(exe, ec).filename().string();
    if (ec) return false;
    // a daemon whose program was replaced by an update still counts
    const std::string deleted = " (deleted)";
    if (target.size() > deleted.size() && target.ends_with(deleted)) target.resize(target.size() - deleted.size());
    return target == "KorvexSrv";
}

}  // namespace korvex
