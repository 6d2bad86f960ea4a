/*
 * Tests crash reporting. SignalSafeWriter formats decimals, hex, UTC times and long text straight
 * to a file descriptor. After InstallCrashReport in a forked child, a segfault, an exception no
 * one catches or an abort leaves a report in the folder, and the child still dies of the signal.
 * The report holds a fault line, a stack and a module list. TakeNewCrashReport returns the
 * report's path once and leaves the file with demangled names, and DemangledStackNames changes
 * only the frame names it can demangle.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

#include "crash/CrashReport.h"
#include "crash/SignalSafeWriter.h"
#include "support/FaultTriggers.h"
#include "support/TempFolder.h"

namespace korvex {
namespace {

// Runs write against a writer on a pipe's write end; the writer is scoped so it is gone before
// that end closes, then the read end is read until end of file.
std::string written(const std::function<void(SignalSafeWriter&)>& write) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    {
        SignalSafeWriter out(fds[1]);
        write(out);
    }
    ::close(fds[1]);
    std::string text;
    char buffer[256];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
    ::close(fds[0]);
    return text;
}

TEST(SignalSafeWriter, FormatsWithoutTheLibrary) {
    // Decimal(7, 3, '0') pads to width 3 with '0'; Hex pads to the given digit count after "0x"
    // but writes a wider value in full.
    EXPECT_EQ(written([](auto& o) { o.Decimal(-42).Text(" ").Decimal(7, 3, '0').Text(" ").Decimal(0); }), "-42 007 0");
    EXPECT_EQ(written([](auto& o) { o.Hex(0x10, 8).Text(" ").Hex(0xdeadbeefcafeULL, 4); }), "0x00000010 0xdeadbeefcafe");
    EXPECT_EQ(written([](auto& o) { o.UtcTime(0); }), "1970-01-01 00:00:00 UTC");
    // 951782400 seconds is 11016 days; 10957 of them reach 2000-01-01, and the remaining 59 land
    // on February 29 of that leap century year.
    EXPECT_EQ(written([](auto& o) { o.UtcTime(951782400); }), "2000-02-29 00:00:00 UTC");
    EXPECT_EQ(written([](auto& o) { o.UtcTime(1797150896); }), "2026-12-13 08:34:56 UTC");
    const std::string longText(3000, 'k');  // more than the buffer holds
    // 3000 characters exceed the writer's buffer, so the text must be written out in more than one
    // piece and still arrive whole.
    EXPECT_EQ(written([&](auto& o) { o.Text(longText.c_str()); }), longText);
}

// An exception that leaves a thread's function reaches terminate.
void throwNowhere() {
    std::thread([] { throw std::runtime_error("queue file unreadable"); }).join();
}

struct CrashCase {
    const char* name;
    void (*crash)();
    int signal;
    // Text the report must contain on its fault line.
    const char* fault;
    const char* function;  // a function the stack must name
    const char* readable;  // how it reads once the next start has taken the report
};

class CrashReports : public ::testing::TestWithParam<CrashCase> {};

// The crash happens in a child, which must die of the signal; the parent
// reads the report it left.
TEST_P(CrashReports, HoldTheFaultTheStackAndTheModules) {
    test::TempFolder folder;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child installs the handler and crashes; _exit(0) runs only if it survived, which the
    // WIFSIGNALED check then reports as a failure.
    if (child == 0) {
        InstallCrashReport(folder.str());
        GetParam().crash();
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << status;
    EXPECT_EQ(WTERMSIG(status), GetParam().signal);

    std::string report;
    {
        const int fd = ::open((folder / kCrashReportName).c_str(), O_RDONLY);
        ASSERT_GE(fd, 0) << "no report";
        char buffer[4096];
        for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) report.append(buffer, static_cast<size_t>(n));
        ::close(fd);
    }
    EXPECT_TRUE(report.starts_with("######## EXCEPTION: ")) << report.substr(0, 200);
    EXPECT_NE(report.find(GetParam().fault), std::string::npos) << report.substr(0, 300);
    EXPECT_NE(report.find("Stack ("), std::string::npos);
    EXPECT_NE(report.find(GetParam().function), std::string::npos) << "no function names:\n" << report;
    EXPECT_NE(report.find("Modules:\n"), std::string::npos);
    EXPECT_NE(report.find("libc.so"), std::string::npos) << "no module list";
    // the next start hears of it once, with the names readable
    EXPECT_EQ(TakeNewCrashReport(folder.str()), (folder / kCrashReportName).string());
    EXPECT_EQ(TakeNewCrashReport(folder.str()), std::nullopt);
    const std::string taken = test::ReadFileText(folder / kCrashReportName);
    EXPECT_NE(taken.find(GetParam().readable), std::string::npos) << taken;
    // After taking, no mangled testing name is left directly inside parentheses.
    EXPECT_EQ(taken.find("(_ZN7testing"), std::string::npos) << taken;
}

TEST(CrashReportNames, AreDemangledWhereTheyCan) {
    const std::string report =
        "Stack (4 frames, innermost first):\n"
        "./KorvexSrv(_ZN6korvex12DeliverQueueEv+0x1f) [0x5555]\n"
        "./KorvexSrv(_ZN6korvex3runEv) [0x5556]\n"
        "/lib/libc.so.6(abort+0x12) [0x7f00]\n"
        "./KorvexSrv(_Znot-a-name+0x1) [0x5557]\n"
        "./KorvexSrv(_ZN6korvex4cut\n";
    // Names in parentheses are demangled and keep their "+0x" offset; "abort" is not mangled,
    // "_Znot-a-name" does not demangle, and the last line has no closing parenthesis, so these
    // three stay as they are.
    EXPECT_EQ(DemangledStackNames(report),
              "Stack (4 frames, innermost first):\n"
              "./KorvexSrv(korvex::DeliverQueue()+0x1f) [0x5555]\n"
              "./KorvexSrv(korvex::run()) [0x5556]\n"
              "/lib/libc.so.6(abort+0x12) [0x7f00]\n"
              "./KorvexSrv(_Znot-a-name+0x1) [0x5557]\n"
              "./KorvexSrv(_ZN6korvex4cut\n");
}

// For segv and abort the stack must name a mangled testing function, read as "(testing::" once
// taken; the uncaught case must show the abort frame both before and after.
INSTANTIATE_TEST_SUITE_P(
    All, CrashReports,
    ::testing::Values(
        CrashCase{"segv", test::WriteToAddress16, SIGSEGV,
                  "SIGSEGV (11) at address: 0x0000000000000010: ACCESS VIOLATION write attempt to address", "_ZN7testing",
                  "(testing::"},
        CrashCase{"uncaught", throwNowhere, SIGABRT, "UNHANDLED C++ EXCEPTION queue file unreadable", "(abort+0x",
                  "(abort+0x"},
        CrashCase{"abort", [] { ::abort(); }, SIGABRT, "SIGABRT (6): ABORT (sent by PID ", "_ZN7testing",
                  "(testing::"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace korvex
