/*
 * Starts a program with posix_spawn after resolving it on the PATH, optionally collects its output
 * through a pipe, and waits for it within an optional deadline. The order is fixed: spawn, close
 * the parent's write end, drain the pipe to EOF, then reap the child. The deadline counts from the
 * spawn, so drain and reap share one budget; when it passes in either, the process group gets
 * SIGKILL and is reaped without limit.
 */
#include "base/RunProgram.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>

#include "base/UniqueFd.h"

extern char** environ;

namespace korvex {
namespace {

using Clock = std::chrono::steady_clock;

// Owns the spawn attributes and file actions for one start.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// Milliseconds poll may wait: -1 without a limit, 0 once it has run out.
int remainingMs(const std::optional<Clock::time_point>& deadline) {
    if (!deadline) return -1;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
    // The cap of 1,000,000 ms keeps the value within int; a longer wait just goes round the loop
    // again.
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1000 * 1000));
}

// Reads the pipe until EOF or the deadline; false when the deadline came first.
bool drain(int fd, std::string& output, size_t maxBytes, const std::optional<Clock::time_point>& deadline) {
    char buffer[4096];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        const int wait = remainingMs(deadline);
        const int ready = ::poll(&p, 1, wait);
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) return false;
        // A poll error other than EINTR is treated like EOF, so the caller goes on to reap.
        if (ready < 0) return true;
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return true;
        // Reading continues past maxBytes so the child never blocks on a full pipe: with maxBytes
        // 10 and 8 kept, a 4096-byte read adds only 2.
        if (output.size() < maxBytes) output.append(buffer, std::min(static_cast<size_t>(n), maxBytes - output.size()));
    }
}

// Waits for the child until the deadline (polling its status in 10 ms steps);
// false when the deadline came first.
bool reap(pid_t pid, int& status, const std::optional<Clock::time_point>& deadline) {
    for (;;) {
        // Without a deadline waitpid blocks; with one, WNOHANG and 10 ms sleeps let the loop check
        // the clock.
        const pid_t done = ::waitpid(pid, &status, deadline ? WNOHANG : 0);
        if (done == pid) return true;
        if (done < 0 && errno != EINTR) return true;
        if (deadline && Clock::now() >= *deadline) return false;
        if (deadline) ::usleep(10 * 1000);
    }
}

}  // namespace

std::optional<std::string> FindOnPath(const std::string& program) {
    if (program.find('/') != std::string::npos)
        return ::access(program.c_str(), X_OK) == 0 ? std::optional(program) : std::nullopt;
    const char* path = std::getenv("PATH");
    std::stringstream folders(path ? path : "/usr/bin:/bin");
    for (std::string folder; std::getline(folders, folder, ':');) {
        // An empty PATH entry means the current folder: with /usr/local/bin::/usr/bin, p is tried
        // as /usr/local/bin/p, ./p, then /usr/bin/p.
        const std::string candidate = (folder.empty() ? "." : folder) + "/" + program;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return std::nullopt;
}

ProgramResult RunProgram(const std::vector<std::string>& argv, bool captureOutput) {
    ProgramOptions options;
    options.captureOutput = captureOutput;
    // No time limit and no cap on output for this form.
    options.maxOutputBytes = static_cast<size_t>(-1);
    return RunProgram(argv, options);
}

ProgramResult RunProgram(const std::vector<std::string>& argv, const ProgramOptions& options) {
    ProgramResult result;
    if (argv.empty()) return result;
    const auto program = FindOnPath(argv[0]);
    if (!program) return result;
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    int pipeFds[2] = {-1, -1};
    // O_CLOEXEC keeps the pipe ends out of the child except as the dup2 copies on standard output
    // and error.
    if (options.captureOutput && ::pipe2(pipeFds, O_CLOEXEC) != 0) return result;
    UniqueFd readEnd(pipeFds[0]);
    UniqueFd writeEnd(pipeFds[1]);
    SpawnSetup setup;
    // Without capture the child shares this process's standard output and error; only standard
    // input is always replaced.
    posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (options.captureOutput) {
        posix_spawn_file_actions_adddup2(&setup.actions, writeEnd.get(), STDOUT_FILENO);
        if (options.mergeErrors)
            posix_spawn_file_actions_adddup2(&setup.actions, writeEnd.get(), STDERR_FILENO);
        else
            posix_spawn_file_actions_addopen(&setup.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    }
    const bool limited = options.limit.count() > 0;
    if (limited) {
        // its own group: the kill at the limit reaches the children it started
        posix_spawnattr_setpgroup(&setup.attributes, 0);
        posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETPGROUP);
    }
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, program->c_str(), &setup.actions, &setup.attributes, args.data(), environ);
    // While the parent keeps a writer open, drain would never see EOF.
    writeEnd.reset();  // the child holds its copy; EOF comes when it exits
    if (rc != 0) return result;
    result.started = true;
    const std::optional<Clock::time_point> deadline =
        limited ? std::optional(Clock::now() + options.limit) : std::nullopt;
    bool inTime = true;
    if (options.captureOutput) inTime = drain(readEnd.get(), result.output, options.maxOutputBytes, deadline);
    readEnd.reset();
    int status = 0;
    if (inTime) inTime = reap(pid, status, deadline);
    if (!inTime) {
        ::kill(-pid, SIGKILL);
        result.timedOut = true;
        // The blocking wait after SIGKILL collects the child so it does not stay a zombie;
        // exitCode stays -1.
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return result;
    }
    if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    return result;
}

}  // namespace korvex
