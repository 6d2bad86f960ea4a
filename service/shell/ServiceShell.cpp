#include "service/shell/ServiceShell.h"

#include <strings.h>

#include <cstdio>
#include <exception>
#include <filesystem>

#include "config/store/RegistryStore.h"
#include "log/Catalogue.h"
#include "service/shell/CKorvexSrvApp.h"
#include "base/ProgramFolder.h"
#include "service/shell/ServiceFlags.h"
#include "service/shell/SystemdNotify.h"
#include "service/ctl/Korvexctl.h"

namespace korvex {

StartMode ParseStartMode(const char* firstArgument) {
    if (!firstArgument || (firstArgument[0] != '-' && firstArgument[0] != '/')) return StartMode::Service;
    const char* word = firstArgument + 1;
    if (strcasecmp(word, "debug") == 0) return StartMode::Debug;
    if (strcasecmp(word, "menu") == 0) return StartMode::Menu;
    if (strcasecmp(word, "once") == 0) return StartMode::Once;
    return StartMode::Service;
}

namespace {

int runBody(StartMode mode) {
    const std::string folder = ProgramFolder();
    std::error_code ec;
    std::filesystem::current_path(folder, ec);
    const bool managed = mode == StartMode::Service;
    CKorvexSrvApp app(RegistryStore::Default(), folder, SystemdNotify(managed));
    if (mode == StartMode::Once) {
        app.RunOnce();
        return 0;
    }
    if (mode == StartMode::Debug) {
        std::printf("Debugging %s.\n", kDisplayName);
        std::fflush(stdout);
    }
    app.Run();
    return 0;
}

}  // namespace

int RunServiceProcess(int argc, char** argv) {
    const StartMode mode = ParseStartMode(argc > 1 ? argv[1] : nullptr);
    if (mode == StartMode::Menu) return RunKorvexctl(argc - 1, argv + 1);
    if (mode == StartMode::Service && !SystemdNotify::StartedByManager()) {
        std::printf("%s runs as a service under systemd; to run it in the console use: %s -debug\n", kDisplayName,
                    argc > 0 ? argv[0] : "KorvexSrv");
        return 0;
    }
    if (mode == StartMode::Debug) InstallSignalHandlers(true);
    try {
        return runBody(mode);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", kDisplayName, e.what());
        return 1;
    }
}

}  // namespace korvex
