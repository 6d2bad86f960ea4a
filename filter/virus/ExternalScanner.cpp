/*
 * Runs a configured command-line scanner on one attachment and turns the outcome into an
 * AttachmentVerdict. RunExternalScanner writes the data to a new file in a private folder, under a
 * name from GeneratedFileName. It then runs the program with the split Scanner_Args and that path,
 * and hands the captured output and exit details to judge. judge counts only a normal start with
 * no time-out, no signal and exit 0 as clean. Everything else is infected, named from a "FOUND"
 * line of the output when there is one.
 */
#include "filter/virus/ExternalScanner.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>

#include "base/DurableFile.h"
#include "base/PrivateFolder.h"
#include "base/RunProgram.h"
#include "base/Strings.h"
#include "base/UniqueFd.h"
#include "base/ccException.h"
#include "log/Catalogue.h"
#include "log/LogWriter.h"

namespace korvex {
namespace {

// CRLF and lone CR both become "\n" before splitting, and trailing empty lines are dropped, so the
// report ends at its last line with text.
std::vector<std::string> reportLines(const std::string& output) {
    std::string text = output;
    ReplaceAll(text, "\r\n", "\n");
    ReplaceAll(text, "\r", "\n");
    std::vector<std::string> lines = Split(text, '\n');
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    return lines;
}

// "path: Name FOUND" is how most command-line scanners name a find.
std::string nameFromReport(const std::vector<std::string>& lines) {
    for (const auto& line : lines) {
        // The last " FOUND" and the last ": " before it frame the name: "f: Eicar-Test FOUND"
        // yields "Eicar-Test". A line lacking either, or with nothing between them, is skipped.
        const size_t found = line.rfind(" FOUND");
        const size_t colon = line.rfind(": ", found);
        if (found != std::string::npos && colon != std::string::npos && colon + 2 < found)
            return line.substr(colon + 2, found - colon - 2);
    }
    return {};
}

AttachmentVerdict judge(const ProgramResult& run, const ExternalScannerSettings& settings) {
    AttachmentVerdict verdict;
    verdict.report = reportLines(run.output);
    // Exit 0 after a normal run is the only clean outcome; the report lines are kept in both
    // cases.
    if (run.started && !run.timedOut && run.signal == 0 && run.exitCode == 0) return verdict;
    verdict.infected = true;
    std::string why;
    if (!run.started)
        why = "could not be started";
    else if (run.timedOut)
        why = FormatText("killed after the time limit of %lld ms", static_cast<long long>(settings.limit.count()));
    else if (run.signal != 0)
        why = FormatText("ended by signal %d", run.signal);
    else
        why = FormatText("exit status %d", run.exitCode);
    // Example: exit status 1 without a FOUND line names the virus "exit status 1". A time-out with
    // a limit of 120000 ms gives "not scanned: killed after the time limit of 120000 ms".
    const std::string named = nameFromReport(verdict.report);
    // only a plain non-zero exit is the scanner's own verdict; the rest could not scan
    verdict.virusName = !named.empty() ? named : (run.started && !run.timedOut && run.signal == 0 ? why : "not scanned: " + why);
    LogLine("Virus scanner " + settings.program + " " + why + ": attachment counted as infected");
    return verdict;
}

}  // namespace

std::vector<std::string> ScannerArguments(std::string_view text) {
    std::vector<std::string> args;
    std::string current;
    for (char c : text) {
        // Only blanks and tabs split, and quotes stay as text, so -r "a b" gives three arguments:
        // -r, "a and b".
        if (c == ' ' || c == '\t') {
            if (!current.empty()) args.push_back(std::move(current));
            current.clear();
        } else {
            current += c;
        }
    }
    if (!current.empty()) args.push_back(std::move(current));
    return args;
}

std::string GeneratedFileName(std::string_view attachmentName) {
    // The last dot decides: "a.tar.gz" gives "attachment.gz", while "readme." and "x.doc~" give
    // "attachment".
    const size_t dot = attachmentName.rfind('.');
    if (dot == std::string_view::npos) return "attachment";
    const std::string_view extension = attachmentName.substr(dot + 1);
    if (extension.empty() || extension.size() > 8) return "attachment";
    for (char c : extension)
        if (!std::isalnum(static_cast<unsigned char>(c))) return "attachment";
    return "attachment." + std::string(extension);
}

AttachmentVerdict RunExternalScanner(const ExternalScannerSettings& settings, std::string_view data,
                                     std::string_view attachmentName) {
    // A program that is unset or not executable is logged, and the empty verdict, which is clean,
    // is returned.
    if (settings.program.empty() || ::access(settings.program.c_str(), X_OK) != 0) {
        LogLine(CatalogueTemplate(Text::ScannerProgramMissing));
        return {};
    }
    PrivateFolder folder(settings.workFolder, "scantemp.");
    const std::string path = folder.Path() + "/" + GeneratedFileName(attachmentName);
    {
        // O_EXCL with mode 0600 makes a new file that only this user can read. A failed write or
        // close throws instead of scanning a partial file.
        UniqueFd fd{::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600)};
        if (!fd || !WriteAll(fd.get(), data) || !CloseChecked(fd)) throw ccException(errnoText("write", path));
    }
    // The program gets argv directly: its own path, then the configured arguments, then the file
    // as the last argument.
    std::vector<std::string> argv{settings.program};
    argv.insert(argv.end(), settings.args.begin(), settings.args.end());
    argv.push_back(path);
    ProgramOptions options;
    options.captureOutput = true;
    // Error output is merged into the captured output, capped at 64 KiB, so a FOUND line on either
    // stream reaches nameFromReport.
    options.mergeErrors = true;
    options.limit = settings.limit;
    options.maxOutputBytes = 64 * 1024;
    return judge(RunProgram(argv, options), settings);
}

}  // namespace korvex
