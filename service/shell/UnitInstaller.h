#pragma once
// Installs and removes the systemd unit "korvex.service" that runs the daemon.
#include <ostream>
#include <string>

namespace korvex {

inline constexpr const char* kUnitName = "korvex.service";
// The system user the service runs as (created by the package).
inline constexpr const char* kServiceUser = "korvex";

// The unit folder: $KORVEX_UNIT_DIR, else /etc/systemd/system.
std::string UnitFolder();

// The unit text for the daemon at daemonPath keeping its files in programFolder.
std::string UnitText(const std::string& daemonPath, const std::string& programFolder);

// Write the unit and reload systemd; console texts go to out. Exit code.
int InstallService(const std::string& daemonPath, const std::string& programFolder, std::ostream& out);
// Stop the service if it runs, then delete the unit. Exit code.
int RemoveService(std::ostream& out);

}  // namespace korvex
