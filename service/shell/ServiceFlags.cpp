#include "service/shell/ServiceFlags.h"

#include <signal.h>
#include <unistd.h>

#include <cstring>

#include "log/Catalogue.h"
#include "log/LogWriter.h"

namespace korvex {
namespace {

// Built before the handlers go in: a handler may only use async-signal-safe calls.
char stopAnnouncement[128];
size_t stopAnnouncementLength = 0;

void onStop(int) {
    if (stopAnnouncementLength != 0 && !Flags().stopRequest.load())
        [[maybe_unused]] ssize_t n = ::write(STDOUT_FILENO, stopAnnouncement, stopAnnouncementLength);
    Flags().stopRequest = true;
}
void onTrigger(int) { Flags().triggerNow = true; }
void onResendBacklog(int) { Flags().resendBacklog = true; }

// What a fatal signal did before ours went in (the crash report's handler),
// per signal: ours flushes the log and then hands the signal on.
struct sigaction fatalBefore[NSIG];

void onFatal(int signal, siginfo_t* info, void* context);

bool isOurs(const struct sigaction& action) {
    return (action.sa_flags & SA_SIGINFO) != 0 && action.sa_sigaction == onFatal;
}

// A crash (and abort(), where an unhandled exception ends): the buffered log
// lines still reach the file, then the handler that was there before (the
// crash report) runs, else the default action ends the process.
void onFatal(int signal, siginfo_t* info, void* context) {
    Log().FlushFromSignalHandler();
    const struct sigaction& before = fatalBefore[signal];
    if ((before.sa_flags & SA_SIGINFO) != 0 && before.sa_sigaction != nullptr && !isOurs(before)) {
        before.sa_sigaction(signal, info, context);
        return;
    }
    if ((before.sa_flags & SA_SIGINFO) == 0 && before.sa_handler != SIG_DFL && before.sa_handler != SIG_IGN) {
        before.sa_handler(signal);
        return;
    }
    ::raise(signal);  // SA_RESETHAND restored the default action
}

bool installFatal(int signal) {
    struct sigaction current {};
    if (::sigaction(signal, nullptr, &current) != 0) return false;
    if (isOurs(current)) return true;  // installed by an earlier call: keep what it saved
    fatalBefore[signal] = current;
    struct sigaction action {};
    action.sa_sigaction = onFatal;
    sigemptyset(&action.sa_mask);
    // on the crash report's alternate stack, where one is set: a stack overflow
    // must still reach the report
    action.sa_flags = SA_SIGINFO | SA_RESETHAND | SA_NODEFER | SA_ONSTACK;
    return ::sigaction(signal, &action, nullptr) == 0;
}

bool install(int signal, void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    return ::sigaction(signal, &action, nullptr) == 0;
}

}  // namespace

ServiceFlags& Flags() {
    static ServiceFlags flags;
    return flags;
}

bool InstallSignalHandlers(bool announceStop) {
    if (announceStop) {
        const std::string text = FormatText("Stopping %s.\n", kDisplayName);
        stopAnnouncementLength = std::min(text.size(), sizeof stopAnnouncement);
        std::memcpy(stopAnnouncement, text.data(), stopAnnouncementLength);
    }
    Log();  // built now: the crash handler must not be the first to use it
    for (const int fatal : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT})
        if (!installFatal(fatal)) return false;
    return install(SIGTERM, onStop) && install(SIGINT, onStop) && install(SIGUSR1, onTrigger) &&
           install(SIGUSR2, onResendBacklog) && install(SIGPIPE, SIG_IGN);
}

}  // namespace korvex
