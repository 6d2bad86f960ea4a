#include "crash/CrashReport.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <ucontext.h>
#include <unistd.h>

#include <cxxabi.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <filesystem>
#include <iterator>
#include <memory>

#include "base/DurableFile.h"
#include "base/ccException.h"
#include "crash/SignalSafeWriter.h"

namespace korvex {
namespace {

constexpr int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr int kMaxFrames = 64;
constexpr size_t kPathSize = 4096;

// Prepared at installation; the crash path only reads them.
char reportPath[kPathSize];
char oldReportPath[kPathSize];
char markerPath[kPathSize];
char uncaughtText[512];  // what() of the exception that reached terminate
alignas(16) char alternateStack[64 * 1024];
std::atomic<bool> installed{false};
std::atomic<bool> reporting{false};

struct CodeName {
    int signal;
    int code;  // si_code; 0 with signal: any other code
    const char* name;
};
// The names of the fault, as the report has always called them.
constexpr CodeName kCodeNames[] = {
    {SIGSEGV, 0, "ACCESS VIOLATION"},
    {SIGBUS, BUS_ADRALN, "DATATYPE MISALIGNMENT"},
    {SIGBUS, 0, "IN PAGE ERROR"},
    {SIGFPE, FPE_INTDIV, "INT DIVIDE BY ZERO"},
    {SIGFPE, FPE_INTOVF, "INT OVERFLOW"},
    {SIGFPE, FPE_FLTDIV, "FLT DIVIDE BY ZERO"},
    {SIGFPE, FPE_FLTOVF, "FLT OVERFLOW"},
    {SIGFPE, FPE_FLTUND, "FLT UNDERFLOW"},
    {SIGFPE, FPE_FLTRES, "FLT INEXACT RESULT"},
    {SIGFPE, FPE_FLTINV, "FLT INVALID OPERATION"},
    {SIGFPE, FPE_FLTSUB, "ARRAY BOUNDS EXCEEDED"},
    {SIGFPE, 0, "<unkown exception>"},
    {SIGILL, ILL_PRVOPC, "PRIV INSTRUCTION"},
    {SIGILL, ILL_PRVREG, "PRIV INSTRUCTION"},
    {SIGILL, 0, "ILLEGAL INSTRUCTION"},
    {SIGABRT, 0, "ABORT"},
};

// In the order of kCrashSignals.
constexpr const char* kSignalNames[] = {"SIGSEGV", "SIGBUS", "SIGFPE", "SIGILL", "SIGABRT"};
static_assert(std::size(kSignalNames) == std::size(kCrashSignals));

const char* signalName(int signal) {
    for (size_t i = 0; i < std::size(kCrashSignals); ++i)
        if (kCrashSignals[i] == signal) return kSignalNames[i];
    return "SIGNAL";
}

const char* faultName(const siginfo_t& info) {
    if (info.si_signo == SIGABRT && uncaughtText[0] != '\0') return "UNHANDLED C++ EXCEPTION";
    for (const auto& entry : kCodeNames)
        if (entry.signal == info.si_signo && (entry.code == 0 || entry.code == info.si_code)) return entry.name;
    return "<unkown exception>";
}

bool copyPath(char (&target)[kPathSize], const std::string& path) {
    if (path.size() >= kPathSize) return false;
    std::memcpy(target, path.c_str(), path.size() + 1);
    return true;
}

int openReport() {
    struct stat info {};
    if (::stat(reportPath, &info) == 0 && info.st_size >= kCrashReportLimit) {
        ::unlink(oldReportPath);
        ::rename(reportPath, oldReportPath);
    }
    const int fd = ::open(reportPath, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
    return fd >= 0 ? fd : STDERR_FILENO;
}

void writeFault(SignalSafeWriter& out, const siginfo_t& info, const void* context) {
    timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    out.Text("######## EXCEPTION: ").Text(signalName(info.si_signo)).Text(" (").Decimal(info.si_signo).Text(")");
    // only a fault has an address; a signal sent by a process has its sender
    if (info.si_code > 0) out.Text(" at address: ").Hex(reinterpret_cast<uintptr_t>(info.si_addr));
    out.Text(": ").Text(faultName(info));
#if defined(__x86_64__)
    // The page fault's error code says whether the access was a write.
    if (info.si_signo == SIGSEGV && info.si_code > 0 && context != nullptr) {
        const auto* uc = static_cast<const ucontext_t*>(context);
        out.Text((uc->uc_mcontext.gregs[REG_ERR] & 2) != 0 ? " write" : " read");
        out.Text(" attempt to address ").Hex(reinterpret_cast<uintptr_t>(info.si_addr));
    }
#endif
    if (info.si_signo == SIGABRT && uncaughtText[0] != '\0') out.Text(" ").Text(uncaughtText);
    if (info.si_code <= 0) out.Text(" (sent by PID ").Decimal(info.si_pid).Text(")");
    out.Text("\nPID ").Decimal(::getpid()).Text(", ").UtcTime(now.tv_sec).Text("\n");
}

void writeStack(SignalSafeWriter& out, int fd) {
    void* frames[kMaxFrames];
    const int count = ::backtrace(frames, kMaxFrames);
    out.Text("Stack (").Decimal(count).Text(" frames, innermost first):\n");
    out.Flush();
    ::backtrace_symbols_fd(frames, count, fd);
}

// The executable mappings of /proc/self/maps: the modules and their bases.
void writeModules(SignalSafeWriter& out) {
    out.Text("Modules:\n");
    const int maps = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (maps < 0) {
        out.Text("  /proc/self/maps not readable\n");
        return;
    }
    char line[1024];
    size_t used = 0;
    char chunk[512];
    for (ssize_t n; (n = ::read(maps, chunk, sizeof chunk)) > 0;) {
        for (ssize_t i = 0; i < n; ++i) {
            if (chunk[i] != '\n') {
                if (used < sizeof line) line[used++] = chunk[i];
                continue;
            }
            // "start-end perms offset dev inode path": keep executable file mappings
            const char* perms = static_cast<const char*>(std::memchr(line, ' ', used));
            const char* path = static_cast<const char*>(std::memchr(line, '/', used));
            if (perms != nullptr && perms + 3 < line + used && perms[3] == 'x' && path != nullptr)
                out.Text("  ").Bytes(line, used).Text("\n");
            used = 0;
        }
    }
    ::close(maps);
}

void onCrash(int signal, siginfo_t* info, void* context) {
    const int savedErrno = errno;
    // A second crash while reporting (another thread, or the report itself)
    // only ends the process: SA_RESETHAND has restored the default action.
    if (!reporting.exchange(true)) {
        const int fd = openReport();
        {
            SignalSafeWriter out(fd);
            writeFault(out, *info, context);
            writeStack(out, fd);
            writeModules(out);
            out.Text("\n");
        }
        if (fd != STDERR_FILENO) ::close(fd);
        const int marker = ::open(markerPath, O_WRONLY | O_CREAT | O_CLOEXEC, 0640);
        if (marker >= 0) ::close(marker);
    }
    errno = savedErrno;
    // Blocked until the handler returns, then the default action ends the
    // process with this signal; a fault re-executed after the return does the same.
    ::raise(signal);
}

[[noreturn]] void onTerminate() {
    const char* text = "unknown type of exception";
    try {
        if (std::exception_ptr current = std::current_exception()) std::rethrow_exception(current);
        text = "terminate without an exception";
    } catch (const std::exception& e) {
        std::strncpy(uncaughtText, e.what(), sizeof uncaughtText - 1);
        text = nullptr;
    } catch (...) {
    }
    if (text != nullptr) std::strncpy(uncaughtText, text, sizeof uncaughtText - 1);
    std::abort();
}

}  // namespace

bool InstallCrashReport(const std::string& programFolder) {
    if (installed.load()) return true;
    namespace fs = std::filesystem;
    const std::string report = (fs::path(programFolder) / kCrashReportName).string();
    if (!copyPath(reportPath, report) || !copyPath(oldReportPath, report + ".old") ||
        !copyPath(markerPath, (fs::path(programFolder) / kCrashMarkerName).string()))
        return false;
    // The first backtrace loads the unwinder (and allocates): not in the crash path.
    void* warmUp[2];
    ::backtrace(warmUp, 2);
    stack_t stack {};
    stack.ss_sp = alternateStack;
    stack.ss_size = sizeof alternateStack;
    ::sigaltstack(&stack, nullptr);
    struct sigaction action {};
    action.sa_sigaction = onCrash;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
    for (int signal : kCrashSignals)
        if (::sigaction(signal, &action, nullptr) != 0) return false;
    std::set_terminate(onTerminate);
    installed = true;
    return true;
}

std::string DemangledStackNames(std::string_view report) {
    std::string out;
    out.reserve(report.size());
    size_t at = 0;
    // A stack line reads "module(name+0xoffset) [address]".
    for (size_t open; (open = report.find("(_Z", at)) != std::string_view::npos;) {
        const size_t start = open + 1;
        const size_t plus = report.find_first_of("+)\n", start);
        out.append(report.substr(at, start - at));
        at = start;
        if (plus == std::string_view::npos || report[plus] == '\n') continue;
        const std::string mangled(report.substr(start, plus - start));
        int status = -1;
        std::unique_ptr<char, decltype(&std::free)> name(abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status),
                                                         &std::free);
        out += status == 0 && name ? std::string(name.get()) : mangled;
        at = plus;
    }
    out.append(report.substr(at));
    return out;
}

std::optional<std::string> TakeNewCrashReport(const std::string& programFolder) {
    namespace fs = std::filesystem;
    std::error_code ec;
    if (!fs::remove(fs::path(programFolder) / kCrashMarkerName, ec)) return std::nullopt;
    const std::string path = (fs::path(programFolder) / kCrashReportName).string();
    // The crash path cannot demangle (it allocates): the names are made
    // readable here, once the process runs again. Best effort: the report
    // stays as it is when it cannot be rewritten.
    std::string report;
    if (ReadWholeFile(path, report)) {
        const std::string readable = DemangledStackNames(report);
        if (readable != report) {
            try {
                ReplaceFile(path, readable, {.mode = 0640});
            } catch (const ccException&) {
            }
        }
    }
    return path;
}

}  // namespace korvex
