#pragma once
// The crash report: when the process dies of SIGSEGV, SIGBUS, SIGFPE, SIGILL
// or SIGABRT, or of an exception nobody caught, the report of what happened
// (signal, address, the stack of the faulting thread, the loaded modules) is
// appended to "KorvexSrv.exp.log" in the program folder, and the signal is
// raised again so that the process still ends with it (systemd restarts the
// service, a core dump is still written). A report file of 1 MiB is moved to
// "KorvexSrv.exp.log.old" first. The crash path only uses async-signal-safe
// calls on buffers prepared at installation.
#include <optional>
#include <string>
#include <string_view>

namespace korvex {

inline constexpr const char* kCrashReportName = "KorvexSrv.exp.log";
// Left beside the report by a crash; the next start reports and removes it.
inline constexpr const char* kCrashMarkerName = "KorvexSrv.exp.new";
inline constexpr long kCrashReportLimit = 0x100000;

// Installs the handlers, an alternate signal stack for the calling thread
// (a stack overflow still gets its report) and the terminate handler. Does
// nothing when already installed; false when the folder's path is too long
// or a handler cannot be set.
bool InstallCrashReport(const std::string& programFolder);

// After a crash: the path of the report when the crash marker exists. The
// marker is removed, so each crash is announced once; the report's stack
// names are demangled first.
std::optional<std::string> TakeNewCrashReport(const std::string& programFolder);

// The report with each mangled C++ name of its stack lines
// ("module(_ZN...+0x1f) [0x...]") replaced by its readable form; names that
// do not demangle stay as they are.
std::string DemangledStackNames(std::string_view report);

}  // namespace korvex
