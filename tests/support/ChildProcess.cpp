/*
 * Starts helper programs with posix_spawnp, either blocking until they end and collecting their
 * combined output (RunCommand) or leaving them running under a ChildProcess. Both paths fill a
 * SpawnActions with redirections and pass it to Spawn. ExitCodeOf turns each wait status into one
 * integer. ChildProcess keeps pid_ and exitCode_: once the child is reaped, pid_ becomes -1 and
 * exitCode_ holds the result, so Running and Stop can be called again afterwards. WaitForPortFile
 * polls for the port a started server writes.
 */
#include "support/ChildProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <thread>

#include "base/ccException.h"

// Passed to posix_spawnp so the child inherits the test process's environment.
extern char** environ;

namespace korvex::test {
namespace {

// Example: a child killed by SIGTERM (15) gives 143; any status that is neither exit nor signal
// gives -1.
int ExitCodeOf(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

// Owns the posix_spawn file actions for one start.
class SpawnActions {
public:
    SpawnActions() { posix_spawn_file_actions_init(&actions_); }
    ~SpawnActions() { posix_spawn_file_actions_destroy(&actions_); }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
    posix_spawn_file_actions_t* get() { return &actions_; }

private:
    posix_spawn_file_actions_t actions_;
};

// Builds a null-terminated char* array that points into argv's strings, so argv must outlive the
// call. posix_spawnp returns its error number instead of setting errno, so it is copied into errno
// for errnoText.
pid_t Spawn(const std::vector<std::string>& argv, SpawnActions& actions) {
    if (argv.empty()) throw ccException("RunCommand: empty command");
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, args[0], actions.get(), nullptr, args.data(), environ);
    if (rc != 0) {
        errno = rc;
        throw ccException(errnoText("posix_spawn", argv[0]));
    }
    return pid;
}

// Retries when a signal interrupts waitpid; any other waitpid failure returns -1.
int WaitFor(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return -1;
    return ExitCodeOf(status);
}

}  // namespace

// The pipe is close-on-exec, but dup2 in the child makes descriptors 1 and 2 without that flag.
// The child therefore keeps only stdout and stderr, both on one pipe, so their output interleaves
// in write order.
CommandResult RunCommand(const std::vector<std::string>& argv) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw ccException(errnoText("pipe", argv.at(0)));
    SpawnActions actions;
    posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(actions.get(), fds[1], 1);
    posix_spawn_file_actions_adddup2(actions.get(), fds[1], 2);
    pid_t pid;
    try {
        pid = Spawn(argv, actions);
    } catch (...) {
        ::close(fds[0]);
        ::close(fds[1]);
        // Both pipe ends were closed before rethrowing, so a failed start leaves no descriptor
        // open.
        throw;
    }
    ::close(fds[1]);
    CommandResult result;
    char buf[8192];
    // Reads until EOF, which comes once the parent's write end is closed and every writer in the
    // child has exited. EINTR retries. Reading everything before waiting keeps a child with more
    // output than the pipe holds from blocking.
    for (;;) {
        ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n > 0) result.output.append(buf, static_cast<size_t>(n));
        else if (n == 0 || errno != EINTR) break;
    }
    ::close(fds[0]);
    result.exitCode = WaitFor(pid);
    return result;
}

// The log is opened as descriptor 1 first, then duplicated to 2, so stdout and stderr append to
// the same open file. The dup2 depends on that earlier open.
ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::string& logFile) {
    SpawnActions actions;
    posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(actions.get(), 1, logFile.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(actions.get(), 1, 2);
    pid_ = Spawn(argv, actions);
}

ChildProcess::~ChildProcess() { Stop(); }

// WNOHANG polls without blocking. Once reaped, pid_ is cleared, so later calls return false
// without calling waitpid again.
bool ChildProcess::Running() {
    if (pid_ <= 0) return false;
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
        exitCode_ = ExitCodeOf(status);
        pid_ = -1;
        return false;
    }
    return r == 0;
}

// SIGTERM, then a poll every 20 ms until grace ends (about 250 polls for the default 5 s). A child
// still alive after that gets SIGKILL and a blocking wait. Later calls return the stored
// exitCode_.
int ChildProcess::Stop(std::chrono::milliseconds grace) {
    if (!Running()) return exitCode_;
    ::kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + grace;
    while (Running() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (Running()) {
        ::kill(pid_, SIGKILL);
        exitCode_ = WaitFor(pid_);
        pid_ = -1;
    }
    return exitCode_;
}

// The port file is reopened on each pass, and an unreadable or non-positive value counts as not
// ready. The port is checked before Running, so a server that wrote it and then exited still
// yields the port.
int WaitForPortFile(ChildProcess& process, const std::string& portFile, const std::string& logFile,
                    const std::string& what) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    for (;;) {
        int port = 0;
        std::ifstream in(portFile);
        if (in >> port && port > 0) return port;
        if (!process.Running() || std::chrono::steady_clock::now() > deadline) {
            std::ifstream log(logFile);
            std::string text((std::istreambuf_iterator<char>(log)), {});
            throw ccException(what + " did not start: " + text);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace korvex::test
