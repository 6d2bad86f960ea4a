/*
 * Runs benchmark commands as child processes and inspects the resulting mail folders.
 * RunBenchCommand feeds the command's input through a pipe to the child's standard input, sends
 * its output and errors to a log file or /dev/null, and waits for it; the environment is this
 * process's entries with the command's overrides. The helpers count files in a user's Maildir and
 * write a mode 0600 file.
 */
#include "BenchProcess.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/ccException.h"
#include "base/UniqueFd.h"

extern char** environ;

namespace fs = std::filesystem;

namespace korvex::bench {
namespace {

// This process's environment with the extra entries; an extra entry replaces
// one of the same name.
std::vector<std::string> mergedEnvironment(const std::vector<std::string>& extra) {
    std::vector<std::string> merged;
    for (char** entry = environ; *entry; ++entry) {
        const std::string text = *entry;
        // The name keeps its '=', so an extra "PATH=..." replaces PATH but not PATHX.
        const std::string name = text.substr(0, text.find('=') + 1);
        bool replaced = false;
        for (const auto& e : extra) replaced = replaced || e.compare(0, name.size(), name) == 0;
        if (!replaced) merged.push_back(text);
    }
    merged.insert(merged.end(), extra.begin(), extra.end());
    return merged;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> result;
    // The pointers refer into texts, which must stay alive and unchanged until the spawn has used
    // them.
    for (auto& t : texts) result.push_back(t.data());
    result.push_back(nullptr);
    return result;
}

// posix_spawn_file_actions_t for the life of the object.
class SpawnActions {
public:
    SpawnActions() { ::posix_spawn_file_actions_init(&actions_); }
    ~SpawnActions() { ::posix_spawn_file_actions_destroy(&actions_); }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
    posix_spawn_file_actions_t* get() { return &actions_; }

private:
    posix_spawn_file_actions_t actions_;
};

int exitCodeOf(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // A signal maps to 128 plus its number, as shells report it: SIGKILL (9) gives 137.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

}  // namespace

int RunBenchCommand(const BenchCommand& command) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) throw ccException(errnoText("pipe2", command.argv[0]));
    UniqueFd readEnd(ends[0]);
    UniqueFd writeEnd(ends[1]);
    SpawnActions actions;
    ::posix_spawn_file_actions_adddup2(actions.get(), readEnd.get(), 0);
    const std::string log = command.logFile.empty() ? "/dev/null" : command.logFile;
    ::posix_spawn_file_actions_addopen(actions.get(), 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ::posix_spawn_file_actions_adddup2(actions.get(), 1, 2);

    std::vector<std::string> args = command.argv;
    std::vector<std::string> env = mergedEnvironment(command.environment);
    auto argv = pointers(args);
    auto envp = pointers(env);
    pid_t pid = -1;
    // posix_spawn makes no PATH search: argv[0] must be a path.
    const int error = ::posix_spawn(&pid, argv[0], actions.get(), nullptr, argv.data(), envp.data());
    if (error != 0) throw ccException("posix_spawn " + command.argv[0] + ": " + std::strerror(error));
    readEnd.reset();
    // A short input fits the pipe buffer, so this never waits for the child.
    // A child that does not read its input shows that in its exit code.
    [[maybe_unused]] const ssize_t written = ::write(writeEnd.get(), command.input.data(), command.input.size());
    // Closing the write end gives the child EOF after the input.
    writeEnd.reset();
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) throw ccException(errnoText("waitpid", command.argv[0]));
    return exitCodeOf(status);
}

size_t FilesIn(const fs::path& folder) {
    size_t count = 0;
    std::error_code ec;
    // The error_code form makes a missing or unreadable folder count as zero; only regular files
    // are counted.
    for (const auto& item : fs::directory_iterator(folder, ec)) count += item.is_regular_file() ? 1 : 0;
    return count;
}

size_t MessagesOnServer(const std::string& mailRoot, const std::string& user) {
    const fs::path maildir = fs::path(mailRoot) / user / "Maildir";
    // Files in new and cur are counted, tmp is not.
    return FilesIn(maildir / "new") + FilesIn(maildir / "cur");
}

void WritePrivateFile(const fs::path& path, const std::string& text) {
    // Mode 0600 applies only to a newly created file, narrowed by the umask; an existing file
    // keeps its mode.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd) throw ccException(errnoText("open", path.string()));
    if (::write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        throw ccException(errnoText("write", path.string()));
}

}  // namespace korvex::bench
