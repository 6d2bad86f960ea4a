#include "service/shell/ServiceFlags.h"

#include <signal.h>
#include <unistd.h>

#include <cstring>

#include "log/Catalogue.h"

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
    return install(SIGTERM, onStop) && install(SIGINT, onStop) && install(SIGUSR1, onTrigger) &&
           install(SIGUSR2, onResendBacklog) && install(SIGPIPE, SIG_IGN);
}

}  // namespace korvex
