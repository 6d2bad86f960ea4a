// The daemon installs the crash report first and its own fatal-signal
// handlers (which write the buffered log lines) after it, once per start
// step: a crash must still leave both the report and the log lines.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

#include "crash/CrashReport.h"
#include "log/LogWriter.h"
#include "service/shell/ServiceFlags.h"
#include "support/FaultTriggers.h"
#include "support/TempFolder.h"

namespace korvex {
namespace {

std::string fileText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}


struct FatalCase {
    const char* name;
    void (*crash)();
    int signal;
    const char* fault;
};

class FatalSignals : public ::testing::TestWithParam<FatalCase> {};

TEST_P(FatalSignals, LeaveTheReportAndTheBufferedLogLines) {
    test::TempFolder folder;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        InstallCrashReport(folder.str());
        Log().SetFolder(folder.str());
        // -debug installs them in the shell and again in the start-up
        InstallSignalHandlers(true);
        InstallSignalHandlers(false);
        LogLine("started");
        Log().Flush();  // the file is open, as in a running daemon
        LogLine("the line before the crash");
        GetParam().crash();
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << status;
    EXPECT_EQ(WTERMSIG(status), GetParam().signal);
    const std::string report = fileText((folder / kCrashReportName).string());
    EXPECT_NE(report.find(GetParam().fault), std::string::npos) << "report:\n" << report.substr(0, 300);
    EXPECT_NE(fileText((folder / LogWriter::kLogFileName).string()).find("the line before the crash"),
              std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(All, FatalSignals,
                         ::testing::Values(FatalCase{"segv", test::WriteToAddress16, SIGSEGV, "SIGSEGV (11)"},
                                           FatalCase{"abort", [] { ::abort(); }, SIGABRT, "SIGABRT (6): ABORT"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace korvex
