#pragma once
// Status reports to the service manager (systemd's notify protocol). In the
// console modes, or when no manager started us, every report is a no-op.
#include <string>

namespace korvex {

class SystemdNotify {
public:
    // True when a service manager started this process.
    static bool StartedByManager();

    explicit SystemdNotify(bool enabled) : enabled_(enabled) {}
    void Ready();
    void Stopping();
    void Status(const std::string& text);

private:
    void send(const std::string& state);
    bool enabled_;
};

}  // namespace korvex
