/*
 * Puts the dial password into a 0600 file inside a fresh mkdtemp folder, with one "key:password"
 * line for each secret key. The constructor deletes the file and folder itself if it fails
 * part-way, and the destructor deletes them otherwise. path() names the file for nmcli while the
 * object lives.
 */
#include "service/schedule/DialPasswordFile.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/DurableFile.h"
#include "base/UniqueFd.h"
#include "base/ccException.h"

namespace korvex {
namespace {

std::string privateFolderPattern() {
    const char* tmp = std::getenv("TMPDIR");
    // An unset or empty TMPDIR falls back to /tmp.
    std::string base = (tmp && *tmp) ? tmp : "/tmp";
    return base + "/korvex-dial-XXXXXX";
}

}  // namespace

DialPasswordFile::DialPasswordFile(std::string_view password) {
    // The explicit length 3 keeps the NUL in the set; a plain literal would end before it.
    if (password.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
        throw ccException("DU_Password: line break or NUL character cannot be passed to nmcli");
    std::string pattern = privateFolderPattern();
    if (!::mkdtemp(pattern.data())) throw ccException(errnoText("mkdtemp", pattern));
    folder_ = pattern;  // mkdtemp makes it 0700
    path_ = folder_ + "/passwd";
    // O_EXCL and O_NOFOLLOW make open fail rather than reuse or follow anything already at the
    // path.
    UniqueFd fd{::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
    if (!fd) {
        // The error text is taken before remove(), whose calls could change errno.
        const std::string why = errnoText("open", path_);
        // A throwing constructor gets no destructor call, so the folder is removed here.
        remove();
        throw ccException(why);
    }
    std::string content;
    for (std::string_view key : kSecretKeys) {
        content.append(key).append(":").append(password).append("\n");
    }
    if (!WriteAll(fd.get(), content) || !CloseChecked(fd)) {
        const std::string why = errnoText("write", path_);
        fd.reset();
        remove();
        throw ccException(why);
    }
}

DialPasswordFile::~DialPasswordFile() { remove(); }

void DialPasswordFile::remove() noexcept {
    if (!path_.empty()) ::unlink(path_.c_str());
    // rmdir succeeds only on an empty folder, hence the unlink first.
    if (!folder_.empty()) ::rmdir(folder_.c_str());
}

}  // namespace korvex
