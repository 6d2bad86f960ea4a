#pragma once
// The external command-line scanner: run directly (no command interpreter)
// on one attachment written under a generated name in a private folder.
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace korvex {

struct ExternalScannerSettings {
    std::string program;            // Scanner_EXE: full path
    std::vector<std::string> args;  // Scanner_Args split at blanks, before the file name
    std::chrono::milliseconds limit{std::chrono::seconds(120)};
    std::string workFolder = ".";   // where the private scan folder is made
};

// What one scan found.
struct AttachmentVerdict {
    bool infected = false;
    std::string virusName;            // for the log, the statistics and the warning mail
    std::vector<std::string> report;  // the scanner's own lines (external scanner only)
};

// The arguments of Scanner_Args: split at blanks and tabs, no quoting.
std::vector<std::string> ScannerArguments(std::string_view text);

// The generated file name for an attachment: "attachment" plus the
// extension of its own name when that is 1 to 8 letters or digits (some
// scanners choose their parser by it); nothing else of the sender's name.
std::string GeneratedFileName(std::string_view attachmentName);

// Scans data with settings.program. A missing program logs text 80 and
// counts as clean. Exit status 0 is clean; any other status, a signal, a
// failed start or the time limit (the scanner and its process group are
// killed) counts as infected, and the log says which. Blocks at most about
// settings.limit. Throws ccException when the private folder or the file
// cannot be written.
AttachmentVerdict RunExternalScanner(const ExternalScannerSettings& settings, std::string_view data,
                                     std::string_view attachmentName);

}  // namespace korvex
