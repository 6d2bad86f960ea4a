#pragma once
// Runs an external program with an argument vector (never through a shell),
// found on the PATH, and waits for it.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace korvex {

struct ProgramResult {
    int exitCode = -1;     // -1: could not be started, ended by a signal, or killed at the limit
    int signal = 0;        // the signal that ended it; 0 when it exited
    bool started = false;  // false: not found or not startable
    bool timedOut = false; // killed (with its process group) when the time limit ran out
    std::string output;    // standard output (and error, when merged), when captured
};

// How RunProgram runs one program.
struct ProgramOptions {
    bool captureOutput = false;
    // Standard error goes into output too; otherwise it is discarded while capturing.
    bool mergeErrors = false;
    // Zero: no limit. Otherwise the program and every process of its group
    // are killed when the limit runs out.
    std::chrono::milliseconds limit{0};
    // Output beyond this is read and dropped, so a chatty program cannot fill memory.
    size_t maxOutputBytes = 1024 * 1024;
};

// Searches the PATH for a program the way the shell would; none when absent.
std::optional<std::string> FindOnPath(const std::string& program);

// argv[0] is the program (searched on the PATH). Standard input is /dev/null;
// when the output is captured, standard error is discarded.
ProgramResult RunProgram(const std::vector<std::string>& argv, bool captureOutput = false);

// The same with a time limit and a choice for standard error. The program
// runs in a process group of its own, so the kill at the limit also reaches
// what it started. Blocks at most about the limit.
ProgramResult RunProgram(const std::vector<std::string>& argv, const ProgramOptions& options);

}  // namespace korvex
