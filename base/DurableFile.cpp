/*
 * Wraps POSIX file calls for crash-safe writing and copying. ReplaceFile writes a temporary file
 * in the target's folder, sets its exact mode, optionally fsyncs it, closes it with a checked
 * close, renames it over the target and then fsyncs the folder. The low-level helpers return false
 * and leave errno for the caller, while the sync and replace helpers throw ccException messages
 * built by errnoText.
 */
#include "base/DurableFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/ccException.h"
#include "base/UniqueFd.h"

namespace korvex {

bool WriteAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        // A write that returns zero also ends the loop, so a descriptor that accepts nothing
        // cannot make it spin.
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

bool CopyFileContent(int in, int out) {
    for (;;) {
        // Null offsets make copy_file_range advance both file offsets, so the read fallback below
        // goes on where the fast path stopped; 1 << 30 caps one call at 1 GiB.
        const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
        if (n == 0) return true;
        if (n > 0) continue;
        if (errno == EINTR) continue;
        // These errors mean the kernel cannot copy between these two files, so they switch to
        // plain read and write instead of failing.
        if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP) break;
        return false;
    }
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(in, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        if (!WriteAll(out, std::string_view(buffer, static_cast<size_t>(n)))) return false;
    }
}

bool RenameNoReplace(const std::string& from, const std::string& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS) return false;
    // link fails with EEXIST when to exists, which keeps the no-replace rule; a failed unlink
    // afterwards is ignored and leaves both names.
    if (::link(from.c_str(), to.c_str()) != 0) return false;
    ::unlink(from.c_str());
    return true;
}

bool CloseChecked(UniqueFd& fd) {
    if (!fd) return true;
    // release hands the descriptor over first, so the UniqueFd does not close it a second time.
    return ::close(fd.release()) == 0;
}

std::optional<unsigned long long> FreeMegabytes(const std::string& path) {
    struct statvfs info {};
    if (::statvfs(path.c_str(), &info) != 0) return std::nullopt;
    // Example: 1,000,000 free blocks of 4096 bytes are 4,096,000,000 bytes, which integer division
    // turns into 3906.
    return static_cast<unsigned long long>(info.f_bavail) * info.f_frsize / (1024 * 1024);
}

std::string FolderOf(const std::string& path) {
    const auto slash = path.find_last_of('/');
    // Examples: "a.log" gives ".", "/a.log" gives "/", "/var/lib/a.log" gives "/var/lib".
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

void FsyncFile(const std::string& path) {
    UniqueFd fd{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (!fd) throw ccException(errnoText("open", path));
    if (::fsync(fd.get()) != 0) throw ccException(errnoText("fsync", path));
}

void StartWriteback(const std::string& path) {
    UniqueFd fd{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (fd) ::sync_file_range(fd.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
}

void SyncFileSystemOf(const std::string& path) {
    UniqueFd fd{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (!fd) throw ccException(errnoText("open", path));
    if (::syncfs(fd.get()) != 0) throw ccException(errnoText("syncfs", path));
}

void FsyncDirectory(const std::string& folder) {
    UniqueFd fd{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (!fd) throw ccException(errnoText("open", folder));
    if (::fsync(fd.get()) != 0) throw ccException(errnoText("fsync", folder));
}

void WriteFileDurably(const std::string& target, std::string_view bytes, mode_t mode) {
    ReplaceFile(target, bytes, ReplaceOptions{mode, true, {}});
}

void ReplaceFile(const std::string& target, std::string_view bytes, const ReplaceOptions& options) {
    const std::string tmp =
        options.tempName.empty() ? target + ".new" : FolderOf(target) + "/" + options.tempName;
    // O_NOFOLLOW: a link planted under the temporary name must not redirect the write.
    UniqueFd fd{::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, options.mode)};
    if (!fd) throw ccException(errnoText("open", tmp));
    // Any failure before the rename leaves the old target as it was.
    auto fail = [&](const char* op) {
        // The message is built before reset and unlink, since those calls may overwrite errno.
        std::string text = errnoText(op, tmp);
        fd.reset();
        ::unlink(tmp.c_str());
        throw ccException(text);
    };
    // The umask narrows open()'s mode, and a left-over temporary file keeps its own.
    if (::fchmod(fd.get(), options.mode) != 0) fail("fchmod");
    if (!WriteAll(fd.get(), bytes)) fail("write");
    if (options.durable && ::fsync(fd.get()) != 0) fail("fsync");
    // Closing before the rename lets a deferred write error surface while the old target is still
    // in place.
    if (!CloseChecked(fd)) fail("close");
    if (::rename(tmp.c_str(), target.c_str()) != 0) fail("rename");
    // A throw here comes after the rename: the target already holds the new bytes, only their
    // durability is unconfirmed.
    if (options.durable) FsyncDirectory(FolderOf(target));
}

bool ReadWholeFile(const std::string& path, std::string& bytes) {
    UniqueFd fd{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (!fd) return false;
    // bytes is cleared only after a successful open, so an unopenable file leaves it untouched; a
    // read error leaves the part read so far.
    bytes.clear();
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        bytes.append(buffer, static_cast<size_t>(n));
    }
}

}  // namespace korvex
