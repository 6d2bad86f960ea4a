#pragma once
// Service events (start, stop, a few warnings) for the system log. Callers
// decide whether to write one (most test Enable_Eventlog first).
#include <string>
#include <string_view>

namespace korvex {

enum class EventType { Info, Warning, Error };

class EventLog {
public:
    // folder: where "KorvexSrvEvents.log" goes when there is no syslog socket.
    // syslogSocket: the socket whose presence selects syslog ("/dev/log").
    explicit EventLog(std::string folder = ".", std::string syslogSocket = "/dev/log");

    void Info(std::string_view text) { Write(EventType::Info, text); }
    void Warning(std::string_view text) { Write(EventType::Warning, text); }
    void Error(std::string_view text) { Write(EventType::Error, text); }
    void Write(EventType type, std::string_view text);

private:
    void writeFallbackFile(EventType type, std::string_view text);

    std::string folder_;
    std::string syslogSocket_;
};

// The process-wide event writer.
EventLog& Events();

}  // namespace korvex
