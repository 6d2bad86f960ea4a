/*
 * Runs a callback in a forked child that first enters new user and mount namespaces, and a network
 * namespace on request, and sends the callback's text back over a pipe. The parent reads the pipe
 * until end of file and then reaps the child. If the child exits with kNoNamespaces, the
 * namespaces could not be entered and the text gives the reason. UseHostsFile is for use inside
 * the body: it bind-mounts a temporary file over /etc/hosts.
 */
#include "support/IsolatedChild.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/DurableFile.h"
#include "base/UniqueFd.h"
#include "base/ccException.h"

namespace korvex::test {
namespace {

// The exit code of a child that never reached body; after body returns or throws, the child exits
// with 0.
constexpr int kNoNamespaces = 3;

// False when the open fails or the write is short; fd closes the file on return.
bool writeSmallFile(const char* path, const std::string& text) {
    UniqueFd fd{::open(path, O_WRONLY | O_CLOEXEC)};
    return fd && ::write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

// Becomes root of a fresh user namespace with private mounts; "" or why not.
std::string enterNamespaces(bool ownNetwork, uid_t uid, gid_t gid) {
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS | (ownNetwork ? CLONE_NEWNET : 0)) != 0)
        return std::string("unshare: ") + std::strerror(errno);
    // setgroups must be denied before an unprivileged process may write gid_map; each map makes id
    // 0 inside stand for the caller's outer id, one id wide, e.g. "0 1000 1".
    if (!writeSmallFile("/proc/self/setgroups", "deny") ||
        !writeSmallFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !writeSmallFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
        return std::string("id maps: ") + std::strerror(errno);
    // Making every mount private and recursive keeps later bind mounts, such as the one in
    // UseHostsFile, out of the parent's mount namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::string("private mounts: ") + std::strerror(errno);
    return {};
}

// _exit skips the destructors and atexit handlers that the child inherited from the test process.
[[noreturn]] void reportAndExit(int fd, const std::string& text, int code) {
    WriteAll(fd, text);
    ::_exit(code);
}

}  // namespace

IsolatedResult RunIsolated(bool ownNetwork, const std::function<std::string()>& body) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw ccException(errnoText("pipe", "isolated child"));
    UniqueFd readEnd{fds[0]};
    UniqueFd writeEnd{fds[1]};
    // Read before the child unshares, because inside the new user namespace these calls stop
    // returning the outer ids until the maps are written.
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    const pid_t child = ::fork();
    if (child < 0) throw ccException(errnoText("fork", "isolated child"));
    if (child == 0) {
        readEnd.reset();
        const std::string problem = enterNamespaces(ownNetwork, uid, gid);
        if (!problem.empty()) reportAndExit(writeEnd.get(), problem, kNoNamespaces);
        std::string text;
        try {
            text = body();
        } catch (const std::exception& e) {
            text = std::string("threw: ") + e.what();
        }
        reportAndExit(writeEnd.get(), text, 0);
    }
    // The parent closes its write end here; otherwise read would never see end of file after the
    // child exits.
    writeEnd.reset();
    IsolatedResult result;
    char buffer[4096];
    // Retries on EINTR; any other read error ends the loop with whatever text has arrived so far.
    for (ssize_t n; (n = ::read(readEnd.get(), buffer, sizeof buffer)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        result.text.append(buffer, static_cast<size_t>(n));
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // Any other ending, including death by a signal, counts as started.
    result.started = !(WIFEXITED(status) && WEXITSTATUS(status) == kNoNamespaces);
    return result;
}

void UseHostsFile(const std::string& hostsText) {
    char path[] = "/tmp/korvex-hosts-XXXXXX";
    UniqueFd fd{::mkstemp(path)};
    if (!fd) throw ccException(errnoText("mkstemp", path));
    if (!WriteAll(fd.get(), hostsText)) throw ccException(errnoText("write", path));
    fd.reset();
    const bool bound = ::mount(path, "/etc/hosts", nullptr, MS_BIND, nullptr) == 0;
    // errno is saved around unlink so that the exception reports the mount's error.
    const int error = errno;
    ::unlink(path);  // the bind mount keeps the file for this child
    errno = error;
    if (!bound) throw ccException(errnoText("mount --bind", "/etc/hosts"));
}

}  // namespace korvex::test
