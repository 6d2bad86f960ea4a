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

// A crash (and abort(), where an unhandled exception ends): the buffered log
// lines still reach the file, then the default action ends the process.
void onFatal(int signal) {
    Log().FlushFromSignalHandler();
    ::raise(signal);  // SA_RESETHAND restored the default action
}

bool installFatal(int signal) {
    struct sigaction action {};
    action.sa_handler = onFatal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND | SA_NODEFER;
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
