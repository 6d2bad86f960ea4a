/*
 * Locates and selects program folders: the instances root itself is the main folder, and each
 * validly named subfolder holding registry.db is a named instance. UseInstance points this process
 * at one through environment variables, creating the folder as the root's owner on request.
 * SettingsFolders lists the main folder first, then the named instances sorted by name.
 * PrintInstanceTable shows, per folder, whether the PID-file process runs, when the log last
 * recorded a finished cycle, and the first status-file line.
 */
#include "service/ctl/InstanceFolders.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <ostream>
#include <vector>

#include "base/ProgramFolder.h"
#include "base/Strings.h"
#include "base/ccException.h"
#include "log/Catalogue.h"
#include "log/LogWriter.h"
#include "service/ctl/CtlCommands.h"
#include "service/ctl/FolderOwnerIdentity.h"
#include "service/shell/CKorvexSrvApp.h"

namespace korvex {
namespace fs = std::filesystem;

namespace {

// Only a regular file of this name marks a folder as holding settings.
constexpr const char* kStoreFileName = "registry.db";
// Enough of the log's end to hold the last cycle of a busy instance.
constexpr std::streamoff kLogTailBytes = 512 * 1024;

bool holdsSettings(const fs::path& folder) {
    std::error_code ec;
    return fs::is_regular_file(folder / kStoreFileName, ec);
}

// A missing or empty status file shows as "-"; the line is passed through TerminalSafe before
// printing.
std::string statusLine(const fs::path& folder) {
    std::ifstream status(folder / kStatusFileName);
    std::string line;
    std::getline(status, line);
    return line.empty() ? "-" : TerminalSafe(line);
}

}  // namespace

std::string InstanceFolder(const std::string& name) { return (fs::path(InstancesRoot()) / name).string(); }

void UseInstance(const std::string& name, bool create) {
    if (!IsInstanceName(name))
        throw ccException("'" + name + "' is not an instance name (letters, digits, '-', '_' and '.', at most 64)");
    const std::string root = InstancesRoot();
    const std::string folder = InstanceFolder(name);
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) {
        if (!create) throw ccException("there is no instance " + name + " (no folder " + folder + ")");
        if (!fs::is_directory(root, ec)) throw ccException("the instances folder " + root + " does not exist");
        // made as the owner of the instances root, so the service user owns it
        FolderOwnerIdentity asRootOwner(root);
        if (::mkdir(folder.c_str(), 0750) != 0 && errno != EEXIST) throw ccException(errnoText("mkdir", folder));
    }
    ::setenv("KORVEX_HOME", folder.c_str(), 1);
    ::unsetenv("KORVEX_REGISTRY");
}

// Reads only the last 512 KiB: a 2 MiB log is read from 1.5 MiB on, and a 100 KiB log from 0. The
// first line read may be partial; the last match wins, and its text before ": " is returned.
std::optional<std::string> LastCycleEnd(const std::string& folder) {
    std::ifstream log(fs::path(folder) / LogWriter::kLogFileName, std::ios::binary);
    if (!log) return std::nullopt;
    log.seekg(0, std::ios::end);
    const std::streamoff size = log.tellg();
    log.seekg(std::max<std::streamoff>(0, size - kLogTailBytes));
    // a line reads "<time stamp>: <text>"
    const std::string marker = ": " + CatalogueTemplate(Text::CycleFinished);
    std::optional<std::string> last;
    for (std::string line; std::getline(log, line);)
        if (const size_t at = line.find(marker); at != std::string::npos && at > 0) last = line.substr(0, at);
    return last;
}

std::string StoreOf(const std::string& folder) { return (fs::path(folder) / kStoreFileName).string(); }

std::vector<SettingsFolder> SettingsFolders() {
    const fs::path root = InstancesRoot();
    std::vector<SettingsFolder> folders;
    if (holdsSettings(root)) folders.push_back({"(main)", root.string()});
    std::vector<SettingsFolder> named;
    std::error_code ec;
    // A read error ends the scan quietly, so an unreadable or missing root gives at most the main
    // entry.
    for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (IsInstanceName(name) && it->is_directory(ec) && holdsSettings(it->path()))
            named.push_back({name, it->path().string()});
    }
    std::sort(named.begin(), named.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    folders.insert(folders.end(), named.begin(), named.end());
    return folders;
}

int PrintInstanceTable(std::ostream& out) {
    const std::vector<SettingsFolder> rows = SettingsFolders();
    if (rows.empty()) {
        out << "No instances in " << InstancesRoot() << ".\n";
        return 0;
    }
    out << std::left << std::setw(20) << "INSTANCE" << std::setw(22) << "STATE" << std::setw(28) << "LAST CYCLE ENDED"
        << "STATUS\n";
    for (const SettingsFolder& row : rows) {
        const auto pid = RunningDaemonPid(row.folder);
        const std::string state = pid ? "running, PID " + std::to_string(*pid) : "not running";
        out << std::setw(20) << row.name << std::setw(22) << state << std::setw(28)
            << LastCycleEnd(row.folder).value_or("never") << (pid ? statusLine(row.folder) : "-") << "\n";
    }
    return 0;
}

}  // namespace korvex
