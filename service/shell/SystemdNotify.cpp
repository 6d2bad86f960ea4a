/*
 * Sends notify-protocol states through sd_notify only when enabled_, and tells from the
 * environment whether a service manager launched the process.
 */
#include "service/shell/SystemdNotify.h"

#include <systemd/sd-daemon.h>

#include <cstdlib>

namespace korvex {

bool SystemdNotify::StartedByManager() {
    const char* invocation = std::getenv("INVOCATION_ID");
    const char* notifySocket = std::getenv("NOTIFY_SOCKET");
    // Either variable being non-empty is enough; an empty value counts as unset.
    return (invocation && *invocation) || (notifySocket && *notifySocket);
}

void SystemdNotify::send(const std::string& state) {
    if (enabled_) sd_notify(0, state.c_str());
}

void SystemdNotify::Ready() { send("READY=1"); }
void SystemdNotify::Stopping() { send("STOPPING=1"); }
void SystemdNotify::Status(const std::string& text) { send("STATUS=" + text); }

}  // namespace korvex
