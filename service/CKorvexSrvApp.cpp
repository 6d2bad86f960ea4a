/*
 * Drives the service from start to stop. StartUp loads settings from the registry store, changes
 * into the program folder, installs signal handlers, writes the PID file and reports readiness.
 * OuterLoop then repeats OuterLoopPass, pumping this thread's reactor between passes, until a stop
 * request; ShutDown then removes the PID file. A pass checks the reload flag, and may start a
 * cycle, only when the local second has changed or a trigger is set. runCycle keeps cycleIdle
 * false while the cycle runs.
 */
#include "service/CKorvexSrvApp.h"

#include <fcntl.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <filesystem>
#include <iostream>

#include "config/RegistryStore.h"
#include "config/ccRegistry_Key.h"
#include "log/Catalogue.h"
#include "log/EventLog.h"
#include "log/LogWriter.h"
#include "net/Reactor.h"
#include "service/ProcessingCycle.h"
#include "service/ServiceFlags.h"

namespace korvex {
namespace fs = std::filesystem;

namespace {
constexpr const char* kProduct = "Korvex";
constexpr std::chrono::milliseconds kPassInterval{100};

// localtime_r fills a local tm and the member pointer picks the field, e.g. tm_sec gives 0 to 60
// and tm_mday 1 to 31.
int localField(std::time_t when, int std::tm::*field) {
    std::tm local{};
    localtime_r(&when, &local);
    return local.*field;
}
}  // namespace

// The schedule is never due by default, so the loop starts cycles only on a trigger; store is held
// by reference and must outlive the application.
CKorvexSrvApp::CKorvexSrvApp(RegistryStore& store, std::string programFolder, SystemdNotify notify)
    : store_(store),
      programFolder_(std::move(programFolder)),
      notify_(notify),
      cycle_(ProcessingCycle),
      scheduleDue_([](std::time_t) { return false; }),
      clock_([] { return std::time(nullptr); }) {}

// Removing the PID file again after ShutDown does nothing, since removePidFile clears its flag.
CKorvexSrvApp::~CKorvexSrvApp() {
    removePidFile();
    Log().OnDateChanged(nullptr);  // the hook points into this application's store
}

ccRegistry_Key CKorvexSrvApp::generalKey() {
    ccRegistry_Key key(store_, ccRegistry_Key::Root::LocalMachine);
    key.CreateSubKey(ProductKeyPath(kProduct) + "\\General");
    return key;
}

void CKorvexSrvApp::WriteLogLine(const std::string& text) { LogLine(text); }

void CKorvexSrvApp::Trigger(int argument) { runCycle(argument); }

// Writing Updated back to 0 acknowledges the reload, so checkReloadSignal does not repeat it until
// the value is set again.
void CKorvexSrvApp::ReloadConfiguration() {
    ccRegistry_Key general = generalKey();
    LogWriter::Settings log;
    log.logfileOption = static_cast<int>(general.ReadDWORD("Logfileoption", 0));
    log.maxLogfileLengthKiB = static_cast<int>(general.ReadDWORD("Max_Logfile_Length", 2000));
    log.currentLogfileDate = general.ReadString("Current_Logfile_Date", "old");
    Log().Configure(log);
    ccRegistry_Key advanced(store_, ccRegistry_Key::Root::LocalMachine);
    advanced.CreateSubKey(ProductKeyPath(kProduct) + "\\Advanced");
    enableEventlog_ = advanced.ReadDWORD("Enable_Eventlog", 1) != 0;
    general.WriteValue(ccRegistry_Value("Updated", 0u));
}

bool CKorvexSrvApp::StartUp() {
    ReloadConfiguration();
    RegistryStore* store = &store_;
    // The hook captures the store, not this, and records each new log date in General.
    Log().OnDateChanged([store](const std::string& date) {
        ccRegistry_Key general(*store, ccRegistry_Key::Root::LocalMachine);
        if (general.CreateSubKey(ProductKeyPath(kProduct) + "\\General"))
            general.WriteValue(ccRegistry_Value("Current_Logfile_Date", date));
    });
    std::setlocale(LC_ALL, "");
    std::error_code ec;
    fs::current_path(programFolder_, ec);
    if (ec) std::cerr << "chdir(" << programFolder_ << "): " << ec.message() << "\n";
    for (const char* folder : kWorkFolders) fs::create_directory(folder, ec);  // an existing folder is fine
    // On failure, startup stops before the PID file is written and before Ready is sent.
    if (!InstallSignalHandlers(false)) {
        std::cerr << CatalogueTemplate(2) << "\n";
        Events().Error(CatalogueTemplate(20));
        return false;
    }
    writePidFile();
    LogLine(CatalogueTemplate(21));
    if (enableEventlog_) Events().Info(CatalogueTemplate(19));
    cycleIdle = true;
    lastCheckTime = lastCycleTime = clock_();
    loopRunning = true;
    notify_.Ready();
    notify_.Status("Bereit");
    return true;
}

void CKorvexSrvApp::OuterLoop() {
    while (OuterLoopPass()) Reactor::ForThisThread().Pump(kPassInterval);
}

bool CKorvexSrvApp::OuterLoopPass() {
    // The stop flag is checked at entry and at the end, so a stop raised during the pass ends the
    // loop without another Pump wait.
    if (Flags().stopRequest) return false;
    Reactor::ForThisThread().Pump();
    if (Flags().resendBacklog.exchange(false)) Log().ResendBacklog();
    trimLogOnNewDay();
    const std::time_t now = clock_();
    // Example: last check at 10:15:07, now 10:15:07 and no trigger gives no check; at 10:15:08 the
    // check runs.
    const bool triggered = Flags().triggerNow;
    if (localField(now, &std::tm::tm_sec) != localField(lastCheckTime, &std::tm::tm_sec) || triggered) {
        lastCheckTime = now;
        checkReloadSignal();
        const bool due = scheduleDue_(now);
        if (cycleIdle && (due || Flags().triggerNow)) {
            Flags().triggerNow = false;
            runCycle(0);
        }
    }
    return !Flags().stopRequest;
}

// cycleIdle stays false until the cycle returns; only std::exception is caught.
void CKorvexSrvApp::runCycle(int argument) {
    cycleIdle = false;
    LogLine(CatalogueTemplate(210));
    notify_.Status("Mail Zyklus läuft");
    try {
        cycle_(*this, argument);
    } catch (const std::exception& e) {
        // A cycle that throws must not take the service with it; the next cycle retries.
        LogLine(e.what());
    }
    LogLine(CatalogueTemplate(209));
    notify_.Status("Bereit");
    cycleIdle = true;
    lastCycleTime = clock_();
}

// Any nonzero Updated requests a reload.
void CKorvexSrvApp::checkReloadSignal() {
    if (generalKey().ReadDWORD("Updated", 0) == 0) return;
    LogLine(CatalogueTemplate(240));
    ReloadConfiguration();
}

// Trims when the day of the month changes, e.g. from 31 to 1.
void CKorvexSrvApp::trimLogOnNewDay() {
    const int today = localField(clock_(), &std::tm::tm_mday);
    if (today == lastTrimDay_) return;
    lastTrimDay_ = today;
    Log().Trim();
}

void CKorvexSrvApp::ShutDown() {
    notify_.Stopping();
    loopRunning = false;
    if (enableEventlog_) Events().Info(CatalogueTemplate(29));
    removePidFile();
}

// serviceFinished is set even when StartUp fails.
void CKorvexSrvApp::Run() {
    if (StartUp()) {
        OuterLoop();
        ShutDown();
    }
    Flags().serviceFinished = true;
}

void CKorvexSrvApp::RunOnce() {
    if (StartUp()) {
        runCycle(0);
        ShutDown();
    }
    Flags().serviceFinished = true;
}

void CKorvexSrvApp::writePidFile() {
    // Writing to a temporary file and then renaming it means a reader never sees a partial PID
    // file; the flag is set only if the write and the rename both succeed.
    const fs::path path = fs::path(programFolder_) / kPidFileName;
    const std::string pid = std::to_string(::getpid()) + "\n";
    const std::string tmp = path.string() + ".new";
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return;
    const bool written = ::write(fd, pid.data(), pid.size()) == static_cast<ssize_t>(pid.size());
    ::close(fd);
    pidFileWritten_ = written && ::rename(tmp.c_str(), path.c_str()) == 0;
}

// Clearing the flag first makes later calls, such as the destructor's, no-ops.
void CKorvexSrvApp::removePidFile() {
    if (!pidFileWritten_) return;
    pidFileWritten_ = false;
    std::error_code ignored;
    fs::remove(fs::path(programFolder_) / kPidFileName, ignored);
}

}  // namespace korvex
