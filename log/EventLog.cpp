/*
 * Writes each service event to syslog when the syslog socket path exists, and otherwise appends a
 * time-stamped line to "KorvexSrvEvents.log" in the folder. kindOf gives each event type both its
 * syslog priority and its prefix in that file. Events() builds one instance on first use, with the
 * default folder and socket.
 */
#include "log/EventLog.h"

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>

#include "base/DurableFile.h"
#include "base/UniqueFd.h"

namespace korvex {
namespace {

struct EventKind {
    int priority;
    const char* fallbackPrefix;
};

// Error and any value outside the enum both end at LOG_ERR below.
EventKind kindOf(EventType type) {
    switch (type) {
        case EventType::Info: return {LOG_INFO, "Info: "};
        case EventType::Warning: return {LOG_WARNING, "Warning: "};
        case EventType::Error: break;
    }
    return {LOG_ERR, "Error: "};
}

}  // namespace

EventLog::EventLog(std::string folder, std::string syslogSocket)
    : folder_(std::move(folder)), syslogSocket_(std::move(syslogSocket)) {}

void EventLog::Write(EventType type, std::string_view text) {
    std::error_code ignored;
    if (!std::filesystem::exists(syslogSocket_, ignored)) {
        writeFallbackFile(type, text);
        return;
    }
    openlog("KorvexSrv", LOG_PID | LOG_NDELAY, LOG_DAEMON);
    // "%.*s" passes the text as data rather than as a format, bounded by its size because a
    // string_view need not end in a null byte.
    syslog(kindOf(type).priority, "%.*s", static_cast<int>(text.size()), text.data());
    closelog();
}

void EventLog::writeFallbackFile(EventType type, std::string_view text) {
    const std::string path = (std::filesystem::path(folder_) / "KorvexSrvEvents.log").string();
    UniqueFd fd{::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640)};
    // When the file cannot be opened, the event is dropped without a trace.
    if (!fd) return;
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[128];
    // strftime returns 0 when the stamp does not fit, and the line then goes out unstamped.
    const size_t n = std::strftime(stamp, sizeof stamp, "%c", &local);
    std::string line(stamp, n);
    line += kindOf(type).fallbackPrefix;
    line += text;
    line += '\n';
    WriteAll(fd.get(), line);  // an event that cannot be written has nowhere else to go
}

EventLog& Events() {
    static EventLog events;
    return events;
}

}  // namespace korvex
