// The external scanner: run without a shell on a generated file name in a
// private folder, its exit status read as the verdict, and killed at the limit.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include "filter/virus/ExternalScanner.h"
#include "support/TempFolder.h"
#include "support/VirusTestSupport.h"
#include "support/message_TestFolder.h"

namespace korvex {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// Records its arguments and the mode of the file's folder, then reports the
// test marker as found (exit 1) or the file as clean (exit 0); "hang" in the
// file makes it sleep, "error" exits 2.
constexpr const char* kScanner = R"SH(#!/bin/sh
out="$(dirname "$0")/seen"
for a in "$@"; do printf '%s\n' "$a" >> "$out"; done
for last in "$@"; do :; done
stat -c 'mode %a' "$(dirname "$last")" >> "$out"
if grep -q hang "$last"; then sleep 30; fi
if grep -q error "$last"; then echo "cannot read" >&2; exit 2; fi
if grep -q KORVEX-HARMLESS-AV-TEST-MARKER "$last"; then echo "$last: Korvex.Test FOUND"; exit 1; fi
echo "$last: OK"
exit 0
)SH";

// Writes kScanner into the temp folder and uses that same folder as the work folder. The seen file
// and any scantemp folders therefore land side by side, where the helpers below read them.
class ExternalScanner : public ::testing::Test {
protected:
    void SetUp() override {
        settings.program = (folder / "scanner.sh").string();
        test::WriteFileText(settings.program, kScanner);
        // owner_all includes execute permission. Without it the script could not be started as a
        // program.
        std::filesystem::permissions(settings.program, std::filesystem::perms::owner_all);
        settings.args = {"--no-summary"};
        settings.workFolder = folder.str();
        // Ten seconds is far above a normal run, so only the hang test, which lowers the limit,
        // ever reaches it.
        settings.limit = std::chrono::seconds(10);
    }
    // These are the lines the script appended: each argument it received, then one mode line for
    // the file's folder.
    std::vector<std::string> seen() const { return Split(test::ReadFileText(folder / "seen")); }
    static std::vector<std::string> Split(const std::string& text) {
        std::vector<std::string> lines;
        size_t at = 0;
        // A last piece without a newline is dropped. The script ends every line it writes with
        // one.
        for (size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) lines.push_back(text.substr(at, end - at));
        return lines;
    }
    // Folders the scans left behind in the work folder (none may stay).
    size_t scanFolders() const {
        size_t n = 0;
        for (const auto& entry : std::filesystem::directory_iterator(folder.path()))
            if (entry.path().filename().string().starts_with("scantemp.")) ++n;
        return n;
    }

    test::TempFolder folder;
    ExternalScannerSettings settings;
};

// Exit 0 means clean and exit 1 means infected. The virus name is taken from the scanner's "...:
// <name> FOUND" line, so "Korvex.Test FOUND" gives Korvex.Test.
TEST_F(ExternalScanner, ExitStatusDecidesAndTheReportNamesTheFind) {
    const AttachmentVerdict clean = RunExternalScanner(settings, "nothing here", "letter.pdf");
    EXPECT_FALSE(clean.infected);

    const AttachmentVerdict found = RunExternalScanner(settings, test::kTestMarker, "tool.exe");
    EXPECT_TRUE(found.infected);
    EXPECT_EQ(found.virusName, "Korvex.Test");
    EXPECT_THAT(found.report, ElementsAre(HasSubstr("Korvex.Test FOUND")));

    // an error of the scanner diverts rather than lets the mail through
    const AttachmentVerdict failed = RunExternalScanner(settings, "error", "x.txt");
    // The name records the exit status, so the warning shows why the attachment was held back.
    EXPECT_TRUE(failed.infected);
    EXPECT_EQ(failed.virusName, "exit status 2");
    EXPECT_TRUE(test::LoggedRecently("exit status 2: attachment counted as infected"));
    // After all three runs, including the failed one, no private scan folder is left in the work
    // folder.
    EXPECT_EQ(scanFolders(), 0u);
}

class HostileNames : public ExternalScanner, public ::testing::WithParamInterface<const char*> {};

// The content is clean, so the script exits 0. Only the name is hostile, and it must not reach the
// command line.
TEST_P(HostileNames, ReachTheScannerOnlyAsAGeneratedName) {
    RunExternalScanner(settings, "clean", GetParam());
    const auto args = seen();
    // There are three lines: the configured argument, the file path and the mode line. So the
    // scanner got exactly two arguments, however the name was built.
    ASSERT_EQ(args.size(), 3u) << test::ReadFileText(folder / "seen");
    EXPECT_EQ(args[0], "--no-summary");
    // The path is scantemp. plus six letters or digits, then attachment with an optional extension
    // of 1 to 8 letters or digits. That is why x.verylongextension, with 13 characters after the
    // dot, cannot keep its extension.
    EXPECT_THAT(args[1], MatchesRegex(folder.str() + "/scantemp\\.[A-Za-z0-9]{6}/attachment(\\.[A-Za-z0-9]{1,8})?"));
    // The private folder has mode 700, so only the owner can enter it while the scan runs.
    EXPECT_EQ(args[2], "mode 700");
    EXPECT_EQ(scanFolders(), 0u);
    // No pwned file exists, so none of the names was run through a shell.
    EXPECT_FALSE(std::filesystem::exists(folder / "pwned"));
}

// The names cover shell separators and substitutions, parent paths, quotes, a newline and a tab, a
// blank in the extension, a leading dash and an over-long extension.
INSTANTIATE_TEST_SUITE_P(All, HostileNames,
                         ::testing::Values("; touch pwned; x.exe", "$(touch pwned).txt", "`touch pwned`", "../../../etc/passwd",
                                           "..", "quote\"and'apostrophe.doc", "new\nline.exe", "tab\there.zip",
                                           "name.ex e", "-rf", "x.verylongextension"));

TEST_F(ExternalScanner, AHangingScannerIsKilledAtTheLimitAndCountsAsInfected) {
    // The script sleeps 30 s on "hang". A 300 ms limit with an elapsed time under 5 s proves it
    // was killed rather than waited for.
    settings.limit = std::chrono::milliseconds(300);
    const auto start = std::chrono::steady_clock::now();
    const AttachmentVerdict verdict = RunExternalScanner(settings, "hang", "slow.bin");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    // A scan cut off by the limit counts as infected, and the virus name says it was not scanned.
    EXPECT_TRUE(verdict.infected);
    EXPECT_THAT(verdict.virusName, HasSubstr("not scanned: killed after the time limit"));
    EXPECT_EQ(scanFolders(), 0u);
}

TEST_F(ExternalScanner, AMissingProgramLetsTheAttachmentPassWithAWarning) {
    // The program is absent, so the attachment passes even though it holds the test marker. Only a
    // warning is logged.
    settings.program = (folder / "absent").string();
    EXPECT_FALSE(RunExternalScanner(settings, test::kTestMarker, "a.exe").infected);
    EXPECT_TRUE(test::LoggedRecently("WARNUNG: Virusscanner Programm .EXE nicht gefunden!"));
}

TEST(ScannerArguments, SplitAtBlanksWithoutQuoting) {
    // Blanks and tabs split the arguments. Quotes are plain characters, so a quoted "a b" still
    // gives two arguments with the quotes left on.
    EXPECT_THAT(ScannerArguments("  --no-summary\t-i  "), ElementsAre("--no-summary", "-i"));
    EXPECT_THAT(ScannerArguments("\"a b\""), ElementsAre("\"a", "b\""));
    // Only the last extension is kept, with its case. A name that ends in a slash gets no
    // extension.
    EXPECT_EQ(GeneratedFileName("report.PDF"), "attachment.PDF");
    EXPECT_EQ(GeneratedFileName("x.tar.gz"), "attachment.gz");
    EXPECT_EQ(GeneratedFileName("../evil/"), "attachment");
}

}  // namespace
}  // namespace korvex
