// korvexctl reload, install, remove, trigger, status: the running daemon.
#include <signal.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <ostream>

#include "config/model/Korvex_Configuration.h"
#include "config/store/RegistryStore.h"
#include "config/store/ccRegistry_Key.h"
#include "log/LogWriter.h"
#include "base/Strings.h"
#include "base/ccException.h"
#include "service/shell/CKorvexSrvApp.h"
#include "service/shell/InstanceLock.h"
#include "service/ctl/SetupDoctor.h"
#include "service/shell/UnitInstaller.h"
#include "service/ctl/CtlCommands.h"
#include "service/ctl/InstanceFolders.h"

namespace korvex {
namespace fs = std::filesystem;

namespace {

void noArguments(const CtlArgs& args, const char* command) {
    if (!args.empty()) throw ccException(std::string("usage: korvexctl ") + command);
}

std::string daemonPath() {
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return {};
    // A build keeps korvexctl beside the daemon ("KorvexSrv -menu" is the
    // daemon itself); the package puts korvexctl in /usr/bin, the daemon in /usr/sbin.
    const fs::path beside = self.parent_path() / "KorvexSrv";
    const fs::path packaged = self.parent_path().parent_path() / "sbin" / "KorvexSrv";
    return (fs::exists(beside, ec) || !fs::exists(packaged, ec) ? beside : packaged).string();
}

}  // namespace

// A PID file left by a crash may name a PID the system has given to another
// program since: only the holder of the instance lock that runs our program
// counts.
std::optional<int> RunningDaemonPid(const std::string& programFolder) {
    const auto pid = InstanceLock::Holder(programFolder);
    if (!pid || !IsDaemonProcess(*pid, daemonPath())) return std::nullopt;
    return pid;
}

int CmdReload(const CtlArgs& args, CtlContext& ctx) {
    noArguments(args, "reload");
    ccRegistry_Key general(ctx.store, ccRegistry_Key::Root::LocalMachine);
    if (!general.CreateSubKey(ProductKeyPath(kProductKey) + "\\General") ||
        !general.WriteValue(ccRegistry_Value("Updated", 1u)))
        throw ccException("cannot write General\\Updated");
    if (!RunningDaemonPid(ctx.programFolder))
        ctx.out << "The daemon is not running; it loads the settings when it starts.\n";
    return 0;
}

int CmdInstall(const CtlArgs& args, CtlContext& ctx) {
    noArguments(args, "install");
    const std::string folder = fs::absolute(ctx.programFolder).lexically_normal().string();
    const int status = ctx.instance.empty()
                           ? InstallService(daemonPath(), folder, ctx.out)
                           : InstallInstanceService(daemonPath(), fs::path(folder).parent_path().string(), ctx.instance,
                                                    ctx.out);
    // The unit runs the service as kServiceUser: say what it still needs
    // rather than creating users or handing folders over behind the admin's back.
    const DoctorFinding access = CheckProgramFolder(folder, kServiceUser);
    if (access.level != FindingLevel::Ok) ctx.out << "Before starting it: " << access.text << " -- " << access.todo << "\n";
    return status;
}

int CmdRemove(const CtlArgs& args, CtlContext& ctx) {
    noArguments(args, "remove");
    return ctx.instance.empty() ? RemoveService(ctx.out) : StopInstanceService(ctx.instance, ctx.out);
}

int CmdTrigger(const CtlArgs& args, CtlContext& ctx) {
    noArguments(args, "trigger");
    const auto pid = RunningDaemonPid(ctx.programFolder);
    if (!pid) {
        ctx.err << "korvexctl trigger: the daemon is not running (nobody holds "
                << (fs::path(ctx.programFolder) / kLockFileName).string() << ")\n";
        return 1;
    }
    if (::kill(*pid, SIGUSR1) != 0) throw ccException(errnoText("kill", std::to_string(*pid)));
    ctx.out << "Cycle requested from PID " << *pid << ".\n";
    return 0;
}

int CmdStatus(const CtlArgs& args, CtlContext& ctx) {
    if (args.size() == 1 && args[0] == "--all") return PrintInstanceTable(ctx.out);
    if (!args.empty()) throw ccException("usage: korvexctl status [--all]");
    if (const auto pid = RunningDaemonPid(ctx.programFolder)) {
        ctx.out << "KorvexSrv is running, PID " << *pid << ".\n";
        std::ifstream status(fs::path(ctx.programFolder) / kStatusFileName);
        if (std::string line; std::getline(status, line)) ctx.out << "Status: " << TerminalSafe(line) << "\n";
    } else
        ctx.out << "KorvexSrv is not running.\n";
    std::ifstream log(fs::path(ctx.programFolder) / LogWriter::kLogFileName);
    std::deque<std::string> last;
    for (std::string line; std::getline(log, line);) {
        last.push_back(line);
        if (last.size() > 10) last.pop_front();
    }
    if (!last.empty()) ctx.out << "Last log lines:\n";
    for (const auto& line : last) ctx.out << "  " << TerminalSafe(line) << "\n";
    return 0;
}

}  // namespace korvex
