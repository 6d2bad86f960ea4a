#pragma once
// Installs and removes the systemd unit "korvex.service" that runs the daemon,
// and the template "korvex@.service" that runs one daemon per named instance.
#include <ostream>
#include <string>

namespace korvex {

inline constexpr const char* kUnitName = "korvex.service";
inline constexpr const char* kTemplateUnitName = "korvex@.service";
// The system user the service runs as (created by the package).
inline constexpr const char* kServiceUser = "korvex";

// The unit folder: $KORVEX_UNIT_DIR, else /etc/systemd/system.
std::string UnitFolder();

// The unit text for the daemon at daemonPath keeping its files in programFolder.
std::string UnitText(const std::string& daemonPath, const std::string& programFolder);

// The template unit: instance NAME keeps its files in instancesRoot/NAME.
std::string TemplateUnitText(const std::string& daemonPath, const std::string& instancesRoot);

// Write the unit and reload systemd; console texts go to out. Exit code.
int InstallService(const std::string& daemonPath, const std::string& programFolder, std::ostream& out);
// Write the template unit and say how instance name is enabled. Exit code.
int InstallInstanceService(const std::string& daemonPath, const std::string& instancesRoot, const std::string& name,
                           std::ostream& out);
// systemctl disable --now korvex@name.service; the template stays for the
// other instances, the program folder stays too. Exit code.
int StopInstanceService(const std::string& name, std::ostream& out);
// Stop the service if it runs, then delete the unit. Exit code.
int RemoveService(std::ostream& out);

}  // namespace korvex
