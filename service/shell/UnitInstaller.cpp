/*
 * Writes, reloads and removes the systemd unit files for the daemon. UnitText and TemplateUnitText
 * choose the home protection and escape the folder, then share one unitText body. writeUnit
 * rejects paths with line breaks, checks the unit folder, writes the text durably and runs
 * daemon-reload; InstallService and InstallInstanceService wrap it with their own success
 * messages. RemoveService stops a running unit through systemctl, polls its state once a second
 * while it is deactivating, then deletes the file. Without systemctl on the PATH, reloads are
 * skipped and the state reads as inactive.
 */
#include "service/shell/UnitInstaller.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>

#include "base/DurableFile.h"
#include "base/ccException.h"
#include "log/Catalogue.h"
#include "base/RunProgram.h"

namespace korvex {
namespace fs = std::filesystem;

namespace {

bool systemctlAvailable() { return FindOnPath("systemctl").has_value(); }

void reloadSystemd(std::ostream& out) {
    if (!systemctlAvailable()) return;
    // A failed reload only prints advice and the caller still returns success, since the unit file
    // is already written.
    if (RunProgram({"systemctl", "daemon-reload"}, true).exitCode != 0)
        out << "systemctl daemon-reload failed; run it once systemd is up.\n";
}

std::string serviceState() {
    // Without systemctl no unit can be running, so RemoveService sees "inactive" and skips the
    // stop.
    if (!systemctlAvailable()) return "inactive";
    std::string state = RunProgram({"systemctl", "is-active", kUnitName}, true).output;
    while (!state.empty() && (state.back() == '\n' || state.back() == '\r')) state.pop_back();
    // Trailing line ends are already stripped, so the result compares directly with words such as
    // "active" or "deactivating".
    return state;
}

// Unit values are single lines: a path with a line break would inject settings.
bool safeForUnit(const std::string& text) { return text.find_first_of("\r\n") == std::string::npos; }

}  // namespace

std::string UnitFolder() {
    const char* folder = std::getenv("KORVEX_UNIT_DIR");
    // An empty KORVEX_UNIT_DIR counts as unset.
    return folder && *folder ? folder : "/etc/systemd/system";
}

namespace {

// Callers append "/" to a folder, so "/root" becomes "/root/" and matches, while "/homework/x"
// never matches "/home/".
bool underHome(const std::string& path) {
    for (const char* home : {"/home/", "/root/", "/run/user/"})
        if (path.starts_with(home)) return true;
    return false;
}

// '%' starts a specifier in a unit file: a path keeps it as "%%".
std::string unitPath(const std::string& path) {
    std::string escaped;
    // For example, "/srv/50%" becomes "/srv/50%%", which systemd reads as a literal percent sign.
    for (char c : path) escaped += c == '%' ? std::string("%%") : std::string(1, c);
    return escaped;
}

// folderInUnit is already in unit syntax (it may end in the "%i" of a template).
std::string unitText(const std::string& description, const std::string& daemonPath, const std::string& folderInUnit,
                     bool inHome) {
    // A stop ends the running conversations at their next wait and saves the
    // queue, which takes seconds; a crash is restarted.
    return "[Unit]\n"
           "Description=" + description + "\n"
           "Documentation=man:KorvexSrv(8) man:korvexctl(8) man:korvex-settings(5)\n"
           "After=network-online.target\n"
           "Wants=network-online.target\n"
           "\n"
           "[Service]\n"
           "Type=notify\n"
           "ExecStart=\"" + unitPath(daemonPath) + "\"\n"
           "Environment=\"KORVEX_HOME=" + folderInUnit + "\"\n"
           "User=" + kServiceUser + "\n"
           "Group=" + kServiceUser + "\n"
           "UMask=0077\n"
           "TimeoutStopSec=60\n"
           "Restart=on-failure\n"
           "RestartSec=10\n"
           "\n"
           "# the service writes only its program folder\n"
           "NoNewPrivileges=yes\n"
           "ProtectSystem=strict\n"
           "ReadWritePaths=\"" + folderInUnit + "\"\n" +
           (inHome ? "ProtectHome=read-only\n" : "ProtectHome=yes\n") +
           "PrivateTmp=yes\n"
           "PrivateDevices=yes\n"
           "PrivateMounts=yes\n"
           "ProtectKernelTunables=yes\n"
           "ProtectKernelModules=yes\n"
           "ProtectKernelLogs=yes\n"
           "ProtectControlGroups=yes\n"
           "ProtectClock=yes\n"
           "ProtectHostname=yes\n"
           "ProtectProc=invisible\n"
           "RestrictNamespaces=yes\n"
           "RestrictRealtime=yes\n"
           "RestrictSUIDSGID=yes\n"
           "LockPersonality=yes\n"
           "RemoveIPC=yes\n"
           "SystemCallArchitectures=native\n"
           "SystemCallFilter=@system-service\n"
           "SystemCallFilter=~@privileged @resources\n"
           "# a call outside the set fails instead of killing the service in a cycle\n"
           "SystemCallErrorNumber=EPERM\n"
           "# AF_NETLINK: the list of local addresses (External_source_IP Automatic)\n"
           "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6 AF_NETLINK\n"
           "# only for a relay port (Send In_SMTP_Port) below 1024; then also\n"
           "# AmbientCapabilities=CAP_NET_BIND_SERVICE\n"
           "CapabilityBoundingSet=CAP_NET_BIND_SERVICE\n"
           "\n"
           "[Install]\n"
           "WantedBy=multi-user.target\n";
}

}  // namespace

std::string UnitText(const std::string& daemonPath, const std::string& programFolder) {
    // A source build may live under a home folder: the service must still see
    // it, so homes become read-only there instead of hidden.
    const bool inHome = underHome(daemonPath) || underHome(programFolder + "/");
    // The folder is escaped here; daemonPath is escaped inside unitText, only where it goes into
    // ExecStart.
    return unitText(kDisplayName, daemonPath, unitPath(programFolder), inHome);
}

std::string TemplateUnitText(const std::string& daemonPath, const std::string& instancesRoot) {
    const bool inHome = underHome(daemonPath) || underHome(instancesRoot + "/");
    // The root is escaped but the appended "/%i" is not, so systemd substitutes the instance name:
    // root "/srv/k" with instance "a" gives KORVEX_HOME=/srv/k/a.
    return unitText(std::string(kDisplayName) + " (%i)", daemonPath, unitPath(instancesRoot) + "/%i", inHome);
}

namespace {

int writeUnit(const std::string& unitName, const std::string& daemonPath, const std::string& folder,
              const std::function<std::string()>& text, std::ostream& out) {
    // An empty daemon path or a line break in either path stops before anything is written; the
    // text callback runs only after every check has passed.
    if (daemonPath.empty() || !safeForUnit(daemonPath) || !safeForUnit(folder)) {
        out << FormatText("Unable to install %s - %s\n", kDisplayName, "unusable program path");
        return 1;
    }
    const fs::path unitFolder = UnitFolder();
    std::error_code ec;
    // The unit folder is never created here; if it is missing, the ENOENT text is printed and the
    // result is 1.
    if (!fs::is_directory(unitFolder, ec)) {
        out << FormatText("OpenSCManager failed - %s (%s)\n", std::strerror(ENOENT), unitFolder.c_str());
        return 1;
    }
    try {
        // Mode 0644 leaves the unit readable by systemd; a write failure arrives as a ccException
        // and returns 1 without a reload.
        WriteFileDurably((unitFolder / unitName).string(), text(), 0644);
    } catch (const ccException& error) {
        out << FormatText("CreateService failed - %s\n", error.Text());
        return 1;
    }
    reloadSystemd(out);
    return 0;
}

}  // namespace

int InstallService(const std::string& daemonPath, const std::string& programFolder, std::ostream& out) {
    const int status = writeUnit(kUnitName, daemonPath, programFolder,
                                 [&] { return UnitText(daemonPath, programFolder); }, out);
    if (status == 0) out << FormatText("%s installed.\n", kDisplayName);
    return status;
}

int InstallInstanceService(const std::string& daemonPath, const std::string& instancesRoot, const std::string& name,
                           std::ostream& out) {
    const int status = writeUnit(kTemplateUnitName, daemonPath, instancesRoot,
                                 [&] { return TemplateUnitText(daemonPath, instancesRoot); }, out);
    if (status != 0) return status;
    // The enable command is only printed; nothing is enabled or started here.
    out << FormatText("%s installed.\n", kDisplayName) << "Instance " << name << " runs as korvex@" << name
        << ".service: systemctl enable --now korvex@" << name << "\n";
    return 0;
}

int StopInstanceService(const std::string& name, std::ostream& out) {
    const std::string unit = "korvex@" + name + ".service";
    if (!systemctlAvailable()) {
        out << "systemctl is not available: nothing runs korvex@" << name << " here.\n";
        return 0;
    }
    // "disable --now" both removes the enable links and stops the instance, and the template file
    // stays in place.
    const auto result = RunProgram({"systemctl", "disable", "--now", unit}, true);
    out << (result.exitCode == 0 ? unit + " stopped and disabled; its program folder is kept.\n"
                                 : "systemctl disable --now " + unit + " failed: " + result.output);
    return result.exitCode == 0 ? 0 : 1;
}

int RemoveService(std::ostream& out) {
    const fs::path unit = fs::path(UnitFolder()) / kUnitName;
    std::error_code ec;
    // The error_code form keeps a filesystem error from throwing; a missing file or an error is
    // reported as not installed, and the result is 1.
    if (!fs::exists(unit, ec)) {
        out << FormatText("OpenService failed - %s\n", "the service is not installed");
        return 1;
    }
    if (serviceState() == "active" || serviceState() == "activating") {
        out << FormatText("Stopping %s.", kDisplayName) << std::flush;
        // "--no-block" returns at once; the loop below does the waiting and prints one dot per
        // second while the state is deactivating.
        RunProgram({"systemctl", "stop", "--no-block", kUnitName}, true);
        std::this_thread::sleep_for(std::chrono::seconds(1));
        while (serviceState() == "deactivating") {
            out << "." << std::flush;
            std::this_thread::sleep_for(std::chrono::seconds(1));
        }
        // Any state other than active counts as stopped, including failed and inactive.
        const bool stopped = serviceState() != "active";
        out << FormatText(stopped ? "\n%s stopped.\n" : "\n%s failed to stop.\n", kDisplayName);
    }
    // The unit file is deleted even when the stop failed; remove also returns false when the file
    // is already gone, which returns 1 as well.
    if (!fs::remove(unit, ec)) {
        out << FormatText("DeleteService failed - %s\n", ec.message().c_str());
        return 1;
    }
    // The reload makes systemd drop the deleted unit.
    reloadSystemd(out);
    out << FormatText("%s removed.\n", kDisplayName);
    return 0;
}

}  // namespace korvex
