// korvexctl doctor: loads the stored settings as the service would and prints
// one line per finding.
#include <pwd.h>

#include <ostream>

#include "base/ccException.h"
#include "config/model/Korvex_Configuration.h"
#include "log/LogWriter.h"
#include "service/ctl/CtlCommands.h"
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

    const auto findings = SetupDoctor(config, options).Run();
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
