/*
 * Checks a loaded Korvex_Configuration for setup mistakes and reports each result as a
 * DoctorFinding with a level (Ok, Warning or Problem), the check's name, a text and a suggested
 * action. SetupDoctor::Run calls its member checks in a fixed order, and each appends zero or more
 * findings to one shared vector. The local server and mailbox probes contact servers only when
 * options_.network is set. The program folder check resolves the service user's uid and groups and
 * applies the kernel's permission-class rule to the folder and its entries. NothingWrong and
 * FormatFinding turn the findings into an exit decision and output lines.
 */
#include "service/ctl/SetupDoctor.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <set>

#include "base/Strings.h"
#include "config/model/Korvex_Configuration.h"
#include "service/ctl/DoctorProbes.h"
#include "service/schedule/DialNmcli.h"

namespace korvex {
namespace fs = std::filesystem;

namespace {

DoctorFinding ok(std::string check, std::string text) { return {FindingLevel::Ok, std::move(check), std::move(text), {}}; }
DoctorFinding warning(std::string check, std::string text, std::string todo) {
    return {FindingLevel::Warning, std::move(check), std::move(text), std::move(todo)};
}
DoctorFinding problem(std::string check, std::string text, std::string todo) {
    return {FindingLevel::Problem, std::move(check), std::move(text), std::move(todo)};
}

// Who the service runs as, with every group it is in.
struct ServiceIdentity {
    // Compared against file owners; 0 makes mayWrite grant everything.
    uid_t uid = 0;
    // Primary and supplementary groups, used for the group permission class.
    std::set<gid_t> groups;
    // Printed in messages and in the chown suggestion.
    std::string name;
};

// An empty user means this process's effective identity. An unknown user gives none, which
// CheckProgramFolder reports as a problem.
std::optional<ServiceIdentity> identityOf(const std::string& user) {
    ServiceIdentity id;
    if (user.empty()) {
        id.uid = ::geteuid();
        id.groups.insert(::getegid());
        // getgroups(0, nullptr) returns the count; a failure's -1 is clamped to 0.
        std::vector<gid_t> more(static_cast<size_t>(std::max(::getgroups(0, nullptr), 0)));
        // The second call may return fewer entries, so the vector shrinks to what was filled.
        if (!more.empty()) more.resize(static_cast<size_t>(std::max(::getgroups(static_cast<int>(more.size()), more.data()), 0)));
        id.groups.insert(more.begin(), more.end());
        const passwd* self = ::getpwuid(id.uid);
        // Without a passwd entry the numeric uid stands in as the name.
        id.name = self ? self->pw_name : std::to_string(id.uid);
        return id;
    }
    const passwd* entry = ::getpwnam(user.c_str());
    if (!entry) return std::nullopt;
    id.uid = entry->pw_uid;
    id.name = user;
    // Starts with 64 slots. When that is too few, getgrouplist returns -1 and sets count to the
    // size needed, and the retry uses that size.
    int count = 64;
    std::vector<gid_t> groups(static_cast<size_t>(count));
    if (::getgrouplist(user.c_str(), entry->pw_gid, groups.data(), &count) < 0) {
        groups.resize(static_cast<size_t>(count));
        ::getgrouplist(user.c_str(), entry->pw_gid, groups.data(), &count);
    }
    // A negative count is clamped so the resize cannot wrap.
    groups.resize(static_cast<size_t>(std::max(count, 0)));
    id.groups.insert(groups.begin(), groups.end());
    // The primary group is added explicitly as well.
    id.groups.insert(entry->pw_gid);
    return id;
}

// The permission bits decide for anyone but root, as the kernel does
// (owner class first, then group, then others; no fall-through).
bool mayWrite(const struct stat& st, const ServiceIdentity& id) {
    // A folder also needs its search bit in the same class: an owned folder with mode 0640 has
    // write but no search, so this gives false.
    if (id.uid == 0) return true;
    const bool folder = S_ISDIR(st.st_mode);
    if (st.st_uid == id.uid) return (st.st_mode & S_IWUSR) && (!folder || (st.st_mode & S_IXUSR));
    if (id.groups.count(st.st_gid)) return (st.st_mode & S_IWGRP) && (!folder || (st.st_mode & S_IXGRP));
    return (st.st_mode & S_IWOTH) && (!folder || (st.st_mode & S_IXOTH));
}

std::string folderOf(const Korvex_Configuration& config) {
    // Trailing slashes are dropped but a lone "/" is kept: "/var/lib/x//" gives "/var/lib/x". An
    // empty folder gives ".".
    std::string folder = config.ProgramFolder;
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    return folder.empty() ? "." : folder;
}

// Signature databases the engine loads: the compiled and the plain kinds.
bool isVirusDatabase(const fs::path& file) {
    // Extensions are compared in lower case, so ".CVD" counts too.
    static const std::set<std::string> kinds = {".cvd", ".cld", ".cud", ".cdb", ".hdb", ".hsb", ".mdb",
                                                ".msb", ".ndb", ".ldb", ".idb", ".fp",  ".sfp", ".ign2"};
    return kinds.count(LowerCase(file.extension().string())) > 0;
}

struct TimeoutRange {
    // Both bounds are inclusive: 10 and 1800 pass, 9 and 1801 warn.
    int low;
    int high;
};
// Shorter gives up on a slow server in the middle of a big message; longer
// lets one silent server hold the whole cycle.
constexpr TimeoutRange kSaneTimeout{10, 1800};

// Adds nothing for a value in range, which lets timeouts() detect warnings from the vector's size.
void checkTimeout(std::vector<DoctorFinding>& out, const std::string& check, const std::string& setting,
                  int seconds) {
    if (seconds < kSaneTimeout.low)
        out.push_back(warning(check, setting + " is " + std::to_string(seconds) +
                                         " s: a slow server is given up in the middle of a message",
                              "set it to 60..300 (" + setting + ")"));
    else if (seconds > kSaneTimeout.high)
        out.push_back(warning(check, setting + " is " + std::to_string(seconds) +
                                         " s: one silent server holds the whole cycle that long",
                              "set it to 60..300 (" + setting + ")"));
}

}  // namespace

std::string FormatFinding(const DoctorFinding& finding) {
    // The level's numeric value picks one of three words padded to the same width, so the check
    // names line up in a column.
    static constexpr const char* kLevelWords[] = {"ok      ", "warning ", "PROBLEM "};
    std::string line = kLevelWords[static_cast<int>(finding.level)] + finding.check + ": " + finding.text;
    if (!finding.todo.empty()) line += " -- " + finding.todo;
    return line;
}

// Warnings do not count; only a Problem makes this false.
bool NothingWrong(const std::vector<DoctorFinding>& findings) {
    for (const auto& finding : findings)
        if (finding.level == FindingLevel::Problem) return false;
    return true;
}

// Checked in order: the user exists, the folder exists and is a directory, the folder is writable,
// then each entry in it. The first failure is returned alone.
DoctorFinding CheckProgramFolder(const std::string& folder, const std::string& serviceUser) {
    const auto id = identityOf(serviceUser);
    if (!id)
        return problem("program folder", "the service user '" + serviceUser + "' does not exist",
                       "create it: useradd --system --user-group --no-create-home --shell /usr/sbin/nologin " +
                           serviceUser);
    // "name:" with an empty group makes chown also set each file's group to that user's login
    // group.
    const std::string fix = "chown -R " + id->name + ": " + folder + " && chmod 0750 " + folder;
    struct stat st{};
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return problem("program folder", folder + " does not exist", "install -d -o " + id->name + " -m 0750 " + folder);
    if (!mayWrite(st, *id)) return problem("program folder", folder + " is not writable by " + id->name, fix);
    // A file left by a command run as root (a store, a log) stops the service later.
    std::error_code ec;
    std::string foreign;
    int count = 0;
    // Only top-level entries are checked. Symbolic links and entries lstat cannot read are
    // skipped, and an iteration error ends the loop quietly.
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        struct stat file{};
        if (::lstat(entry.path().c_str(), &file) != 0 || S_ISLNK(file.st_mode) || mayWrite(file, *id)) continue;
        // The first offender is named; with three offenders the text reads "3 entries ... (NAME,
        // ...)".
        if (count++ == 0) foreign = entry.path().filename().string();
    }
    if (count > 0)
        return problem("program folder",
                       std::to_string(count) + " entries in " + folder + " are not writable by " + id->name + " (" +
                           foreign + (count > 1 ? ", ..." : "") + ")",
                       fix);
    return ok("program folder", folder + " writable by " + id->name);
}

SetupDoctor::SetupDoctor(const Korvex_Configuration& config, DoctorOptions options)
    : config_(config), options_(std::move(options)) {}

// Each check appends to the same vector, so findings appear in this order.
std::vector<DoctorFinding> SetupDoctor::Run() const {
    using Check = void (SetupDoctor::*)(Findings&) const;
    // cheap local checks first: a wrong folder explains a later failure
    static constexpr Check kChecks[] = {
        &SetupDoctor::postmaster,   &SetupDoctor::localDomains, &SetupDoctor::programFolder,
        &SetupDoctor::diskSpace,    &SetupDoctor::timeouts,     &SetupDoctor::dialUp,
        &SetupDoctor::virusScanner, &SetupDoctor::localServer,  &SetupDoctor::mailboxes,
    };
    Findings out;
    for (Check check : kChecks) (this->*check)(out);
    return out;
}

void SetupDoctor::postmaster(Findings& out) const {
    // Trimmed first; beyond being non-empty, the only test is for an '@'.
    const std::string address = Trimmed(config_.Postmaster);
    if (address.empty())
        out.push_back(problem("postmaster", "SMTP Postmaster is not set: undeliverable mail has nowhere to go",
                              "korvexctl set SMTP Postmaster postmaster@YOUR-DOMAIN"));
    else if (address.find('@') == std::string::npos)
        out.push_back(problem("postmaster", "SMTP Postmaster '" + address + "' is not a mail address",
                              "korvexctl set SMTP Postmaster postmaster@YOUR-DOMAIN"));
    else
        out.push_back(ok("postmaster", address));
}

void SetupDoctor::localDomains(Findings& out) const {
    // Names only the first domain and marks any further ones with "...".
    if (config_.Domains.empty())
        out.push_back(problem("local domains", "none set: no recipient counts as local",
                              "korvexctl domain add YOUR-DOMAIN"));
    else
        out.push_back(ok("local domains", std::to_string(config_.Domains.size()) + " (" + config_.Domains.front() +
                                              (config_.Domains.size() > 1 ? ", ..." : "") + ")"));
}

void SetupDoctor::timeouts(Findings& out) const {
    const size_t before = out.size();
    // An SMTP timeout of 0 is skipped, while account timeouts are always checked, so an account
    // Timeout of 0 warns as under 10 s.
    if (config_.SMTP_Timeout != 0) checkTimeout(out, "time-outs", "SMTP Timeout", static_cast<int>(config_.SMTP_Timeout));
    for (size_t i = 0; i < config_.Accounts.size(); ++i)
        checkTimeout(out, "time-outs", "POP3/" + std::to_string(i + 1) + " Timeout",
                     static_cast<int>(config_.Accounts[i].Timeout));
    // No finding added since before means every value was in range.
    if (out.size() == before) out.push_back(ok("time-outs", "local server and mailboxes within 10..1800 s"));
}

void SetupDoctor::programFolder(Findings& out) const {
    out.push_back(CheckProgramFolder(folderOf(config_), options_.serviceUser));
}

void SetupDoctor::diskSpace(Findings& out) const {
    // On failure nothing is added, because the folder check has already reported.
    struct statvfs fsInfo{};
    const std::string folder = folderOf(config_);
    if (::statvfs(folder.c_str(), &fsInfo) != 0) return;  // the folder check has said why
    const unsigned long long freeMb =
        static_cast<unsigned long long>(fsInfo.f_bavail) * fsInfo.f_frsize / (1024ull * 1024ull);
    const unsigned long long needed = config_.Min_Free_MB;
    const std::string text = std::to_string(freeMb) + " MB free for " + folder + " (Advanced Min_Free_MB " +
                             std::to_string(needed) + ")";
    // Below Min_Free_MB is a problem and below twice that is a warning: with a limit of 500, 800
    // MB free warns. A limit of 0 always passes.
    if (freeMb < needed)
        out.push_back(problem("disk space", text + ": downloads are stopped", "free space on that file system"));
    else if (freeMb < 2 * needed)
        out.push_back(warning("disk space", text, "free space soon: downloads stop below the limit"));
    else
        out.push_back(ok("disk space", text));
}

void SetupDoctor::dialUp(Findings& out) const {
    // Nothing is reported at all while dial-up is off.
    if (!config_.Use_Dialup) return;
    if (!FindNmcli())
        out.push_back(problem("dial-up", "Use_Dialup is on but nmcli is not on the PATH",
                              "install NetworkManager (apt-get install network-manager) or korvexctl set "
                              "Connection Use_Dialup 0"));
    else if (Trimmed(config_.DU_Connection).empty())
        out.push_back(problem("dial-up", "Use_Dialup is on but no connection is named",
                              "korvexctl set Connection DU_Connection NAME (nmcli connection show lists them)"));
    else
        out.push_back(ok("dial-up", "nmcli present, connection '" + config_.DU_Connection + "'"));
}

void SetupDoctor::virusScanner(Findings& out) const {
    // Mode 1 needs an external program that access() reports executable for this process. Mode 2
    // needs signature files for the built-in engine. Any other value adds nothing.
    if (config_.Enable_Antivirus == 1) {
        const std::string program = Trimmed(config_.Scanner_EXE);
        if (program.empty() || ::access(program.c_str(), X_OK) != 0)
            out.push_back(problem("virus scanner", "Enable_Antivirus 1 but scanner '" + program + "' is not executable",
                                  "korvexctl set Antivirus Scanner_EXE /PATH/TO/SCANNER"));
        else
            out.push_back(ok("virus scanner", program));
        return;
    }
    if (config_.Enable_Antivirus != 2) return;
    const fs::path folder = fs::path(folderOf(config_)) / "Korvex_AV_Files";
    std::error_code ec;
    int databases = 0;
    // Walks Korvex_AV_Files below the program folder recursively. An error ends the walk, and a
    // missing folder leaves the count at 0, which is a problem.
    for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        if (it->is_regular_file(ec) && isVirusDatabase(it->path())) ++databases;
    if (databases == 0)
        out.push_back(problem("virus engine", "Enable_Antivirus 2 but no signature database in " + folder.string(),
                              "set Advanced AV_Update_URL and let an update run, or copy the database files there"));
    else
        out.push_back(ok("virus engine", std::to_string(databases) + " signature database files in " + folder.string()));
}

void SetupDoctor::localServer(Findings& out) const {
    // This check needs the network and is skipped entirely without it.
    if (!options_.network) return;
    out.push_back(ProbeLocalServer(config_, options_.connectSeconds));
}

void SetupDoctor::mailboxes(Findings& out) const {
    bool any = false;
    for (size_t i = 0; i < config_.Accounts.size(); ++i) {
        const auto& account = config_.Accounts[i];
        // A server name starting with '!' marks the account as switched off.
        if (!account.Server.empty() && account.Server[0] == '!') continue;  // switched off
        any = true;
        // Active accounts are still counted without the network, so the warning below reflects
        // only the configuration.
        if (!options_.network) continue;
        // Accounts are numbered from 1 for the probe's messages.
        for (auto& finding : ProbeMailbox(account, static_cast<int>(i + 1), config_, options_))
            out.push_back(std::move(finding));
    }
    if (!any)
        out.push_back(warning("mailboxes", "no active mailbox account: nothing is downloaded",
                              "korvexctl account add --help"));
}

}  // namespace korvex
