#pragma once
// Runs helper programs (python scripts, ldapsearch, openssl) for the tests,
// without a shell: every argument reaches the program as it is.
#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace korvex::test {

struct CommandResult {
    int exitCode = -1;   // exit status, or 128 + signal number
    std::string output;  // stdout and stderr, interleaved
};

// Runs argv[0] (a path, or a name looked up in PATH) with stdin from /dev/null
// and blocks until it ends. Throws ccException when it cannot be started.
CommandResult RunCommand(const std::vector<std::string>& argv);

// A program running in the background for the life of this object; the
// destructor stops it (SIGTERM, SIGKILL after the grace time) and reaps it.
class ChildProcess {
public:
    // Starts argv with stdin from /dev/null and stdout/stderr appended to
    // logFile. Throws ccException when it cannot be started.
    ChildProcess(const std::vector<std::string>& argv, const std::string& logFile);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    // True while the process has not ended (reaps it when it has).
    bool Running();
    // Stops and reaps the process; waits at most `grace` before SIGKILL.
    // Returns the exit code as RunCommand reports it. Safe to call twice.
    int Stop(std::chrono::milliseconds grace = std::chrono::seconds(5));

private:
    pid_t pid_ = -1;
    int exitCode_ = -1;
};

// Waits until process writes a port number into portFile (written whole, by
// rename) and returns it. Throws ccException with the text of logFile when
// the process ends first or 15 s pass.
int WaitForPortFile(ChildProcess& process, const std::string& portFile, const std::string& logFile,
                    const std::string& what);

}  // namespace korvex::test
