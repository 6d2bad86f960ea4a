#include "service/shell/ServiceShell.h"

#include <strings.h>

#include <cstdio>
#include <exception>
#include <filesystem>

#include "config/store/RegistryStore.h"
#include "crash/CrashReport.h"
#include "log/Catalogue.h"
#include "service/shell/CKorvexSrvApp.h"
#include "service/shell/InstanceLock.h"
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

// "-once -wait" (or "--wait") waits for a running instance instead of refusing.
bool waitRequested(int argc, char** argv) {
    for (int i = 2; i < argc; ++i)
        if (strcasecmp(argv[i], "-wait") == 0 || strcasecmp(argv[i], "--wait") == 0 || strcasecmp(argv[i], "/wait") == 0)
            return true;
    return false;
}

int runBody(StartMode mode, bool wait) {
    const std::string folder = ProgramFolder();
    std::error_code ec;
    std::filesystem::current_path(folder, ec);
    // A second instance on the same folder would load the same pickup files
    // and queue, and remove the first one's PID file when it ends.
    int holder = 0;
    const auto instance = InstanceLock::Acquire(folder, wait && mode == StartMode::Once, holder);
    if (!instance) {
        std::fprintf(stderr, "%s: already running in %s (PID %d); not started\n", kDisplayName, folder.c_str(), holder);
        return 1;
    }
    // A crash of this run leaves its report in the program folder; the next
    // start announces it.
    InstallCrashReport(folder);
    const bool managed = mode == StartMode::Service;
    CKorvexSrvApp app(RegistryStore::Default(), folder, SystemdNotify(managed));
    app.EnableMonitoring(true);
    if (mode == StartMode::Once) return app.RunOnce() ? 0 : 1;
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
        return runBody(mode, waitRequested(argc, argv));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", kDisplayName, e.what());
        return 1;
    }
}

}  // namespace korvex
