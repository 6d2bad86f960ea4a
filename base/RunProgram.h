#pragma once
// Runs an external program with an argument vector (never through a shell),
// found on the PATH, and waits for it.
#include <optional>
#include <string>
#include <vector>

namespace korvex {

struct ProgramResult {
    int exitCode = -1;   // -1: could not be started or ended by a signal
    std::string output;  // standard output, when captured
};

// Searches the PATH for a program the way the shell would; none when absent.
std::optional<std::string> FindOnPath(const std::string& program);

// argv[0] is the program (searched on the PATH). Standard input is /dev/null;
// when the output is captured, standard error is discarded.
ProgramResult RunProgram(const std::vector<std::string>& argv, bool captureOutput = false);

}  // namespace korvex
