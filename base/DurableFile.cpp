#include "base/DurableFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/ccException.h"
#include "base/UniqueFd.h"

namespace korvex {

bool WriteAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

bool CloseChecked(UniqueFd& fd) {
    if (!fd) return true;
    return ::close(fd.release()) == 0;
}

std::string FolderOf(const std::string& path) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

void FsyncFile(const std::string& path) {
    UniqueFd fd{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (!fd) throw ccException(errnoText("open", path));
    if (::fsync(fd.get()) != 0) throw ccException(errnoText("fsync", path));
}

void FsyncDirectory(const std::string& folder) {
    UniqueFd fd{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (!fd) throw ccException(errnoText("open", folder));
    if (::fsync(fd.get()) != 0) throw ccException(errnoText("fsync", folder));
}

void WriteFileDurably(const std::string& target, std::string_view bytes) {
    const std::string tmp = target + ".new";
    UniqueFd fd{::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)};
    if (!fd) throw ccException(errnoText("open", tmp));
    // Any failure before the rename leaves the old target as it was.
    auto fail = [&](const char* op) {
        std::string text = errnoText(op, tmp);
        fd.reset();
        ::unlink(tmp.c_str());
        throw ccException(text);
    };
    if (!WriteAll(fd.get(), bytes)) fail("write");
    if (::fsync(fd.get()) != 0) fail("fsync");
    if (!CloseChecked(fd)) fail("close");
    if (::rename(tmp.c_str(), target.c_str()) != 0) fail("rename");
    FsyncDirectory(FolderOf(target));
}

bool ReadWholeFile(const std::string& path, std::string& bytes) {
    UniqueFd fd{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (!fd) return false;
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
