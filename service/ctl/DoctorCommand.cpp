// korvexctl doctor: loads the stored settings as the service would and prints
// one line per finding.
#include <pwd.h>

#include <filesystem>
#include <ostream>

#include "base/ccException.h"
#include "config/model/Korvex_Configuration.h"
#include "config/store/RegistryStore.h"
#include "log/LogWriter.h"
#include "service/ctl/CtlCommands.h"
#include "service/ctl/InstanceFolders.h"
#include "service/ctl/PortClashes.h"
#include "service/ctl/SetupDoctor.h"
#include "service/shell/UnitInstaller.h"

namespace korvex {
namespace {

constexpr const char* kDoctorUsage = "usage: korvexctl doctor [--login] [--user NAME] [--timeout SECONDS]";

DoctorOptions doctorOptions(const CtlArgs& args) {
    DoctorOptions options;
    // the packaged service user when it exists, else whoever runs korvexctl
    if (::getpwnam(kServiceUser)) options.serviceUser = kServiceUser;
    for (size_t i = 0; i < args.size(); ++i) {
        const bool hasValue = i + 1 < args.size();
        if (args[i] == "--login")
            options.login = true;
        else if (args[i] == "--user" && hasValue)
            options.serviceUser = args[++i];
        else if (args[i] == "--timeout" && hasValue) {
            try {
                options.connectSeconds = std::stoi(args[++i]);
            } catch (const std::exception&) {
                options.connectSeconds = 0;
            }
            if (options.connectSeconds < 1 || options.connectSeconds > 600) throw ccException(kDoctorUsage);
        } else
            throw ccException(kDoctorUsage);
    }
    return options;
}

// The ports of config against those of every other instance on this machine,
// each loaded from its own store without writing anything.
std::vector<DoctorFinding> instancePorts(const Korvex_Configuration& config, const std::string& programFolder) {
    namespace fs = std::filesystem;
    std::vector<DoctorFinding> findings;
    const auto mine = ListeningPorts(config);
    std::error_code ec;
    const fs::path self = fs::weakly_canonical(programFolder, ec);
    size_t others = 0;
    for (const SettingsFolder& other : SettingsFolders()) {
        if (fs::weakly_canonical(other.folder, ec) == self) continue;
        ++others;
        const std::string name = other.name == "(main)" ? "the main instance" : "instance " + other.name;
        try {
            RegistryStore store(StoreOf(other.folder));
            Korvex_Configuration theirs(store);
            Korvex_Configuration::LoadOptions load;
            load.programFolder = other.folder;
            load.writeBack = false;
            theirs.LoadConfiguration(kProductKey, load);
            for (const PortClash& clash : PortClashes(mine, ListeningPorts(theirs), name))
                findings.push_back({FindingLevel::Problem, "ports", clash.text,
                                    "give one of them a free port: korvexctl [--instance NAME] set " + clash.setting +
                                        " PORT"});
        } catch (const std::exception& error) {
            findings.push_back({FindingLevel::Warning, "ports", "the settings of " + name + " cannot be read: " + error.what(),
                                "run doctor as a user who may read them"});
        }
    }
    if (others > 0 && findings.empty())
        findings.push_back({FindingLevel::Ok, "ports", "none shared with the " + std::to_string(others) + " other instance(s)", {}});
    return findings;
}

}  // namespace

int CmdDoctor(const CtlArgs& args, CtlContext& ctx) {
    const DoctorOptions options = doctorOptions(args);
    // A TLS failure is also logged by the socket layer: keep such lines out of
    // the daemon's log file (korvexctl may run as another user); the reason
    // reaches the finding through the exception.
    Log().SetFolder("/dev/null");
    Korvex_Configuration config(ctx.store);
    Korvex_Configuration::LoadOptions load;
    load.programFolder = ctx.programFolder;
    load.writeBack = false;
    config.LoadConfiguration(kProductKey, load);

    auto findings = SetupDoctor(config, options).Run();
    for (auto& finding : instancePorts(config, ctx.programFolder)) findings.push_back(std::move(finding));
    int problems = 0, warnings = 0;
    for (const auto& finding : findings) {
        ctx.out << FormatFinding(finding) << "\n";
        problems += finding.level == FindingLevel::Problem;
        warnings += finding.level == FindingLevel::Warning;
    }
    ctx.out << problems << " problems, " << warnings << " warnings.\n";
    return NothingWrong(findings) ? 0 : 1;
}

}  // namespace korvex
