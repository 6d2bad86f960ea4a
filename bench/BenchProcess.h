#pragma once
// Running the programs a benchmark compares against (and our own), with an
// environment of their own and a few bytes on standard input, and the
// maildir counts both sides are checked with.
#include <filesystem>
#include <string>
#include <vector>

namespace korvex::bench {

struct BenchCommand {
    std::vector<std::string> argv{};       // argv[0] is a path; no shell
    std::vector<std::string> environment{};  // "NAME=value", added to this process's environment
    std::string input{};                   // standard input; small (one pipe buffer)
    std::string logFile{};                 // stdout and stderr are appended here
};

// Runs the command and waits for it. Returns its exit code, 128 + the signal
// number when it was killed. Throws ccException when it cannot be started.
int RunBenchCommand(const BenchCommand& command);

// The regular files directly in folder; 0 when it does not exist.
size_t FilesIn(const std::filesystem::path& folder);

// The messages the test Dovecot holds for user (its maildir's new and cur).
size_t MessagesOnServer(const std::string& mailRoot, const std::string& user);

// Writes text to a new file readable by its owner only (a yardstick's
// configuration with the test password in it).
void WritePrivateFile(const std::filesystem::path& path, const std::string& text);

}  // namespace korvex::bench
