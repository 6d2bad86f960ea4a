#pragma once
// Thin access to NetworkManager's command line client: where it is, and its
// connection lists in terse form. Argument vectors only, never a shell.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvex {

struct DialConnection {
    std::string name;
    std::string type;  // NetworkManager's setting name: "gsm", "vpn", "802-3-ethernet", ...
};

// The full path of "nmcli" on the current PATH, looked up afresh on each call
// so that a client installed or removed while the service runs is noticed.
std::optional<std::string> FindNmcli();

// Splits terse output ("-t"): one record per line, fields separated by ':',
// with ':' and '\' inside a field escaped by a backslash. Empty lines are skipped.
std::vector<std::vector<std::string>> ParseTerseOutput(std::string_view output);

// The connection profiles ("connection show"), or only the active ones. Runs
// nmcli and waits for it; none when nmcli fails (NetworkManager not running).
std::optional<std::vector<DialConnection>> ListConnections(const std::string& nmcli, bool activeOnly);

// True for the profile types that stand for a dial-up line or a tunnel (the
// phone-book kind of entry), false for the LAN, Wi-Fi, loopback, bridges...:
// those are always up and must neither trigger cycles nor stop a dial.
bool IsDialConnectionType(std::string_view type);

// NetworkManager names are case-sensitive, the configured name is compared
// without regard to (ASCII) case.
bool SameConnectionName(std::string_view a, std::string_view b);

}  // namespace korvex
