#include "service/shell/CKorvexSrvApp.h"

#include <fcntl.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <filesystem>
#include <iostream>

#include "config/store/RegistryStore.h"
#include "config/store/ccRegistry_Key.h"
#include "log/Catalogue.h"
#include "log/EventLog.h"
#include "log/LogWriter.h"
#include "message/queue/MemoryFiles.h"
#include "message/queue/MessageQueue.h"
#include "net/fetch/DownloadBatch.h"
#include "net/fetch/DownloadHandOver.h"
#include "net/socket/ProtocolLogger.h"
#include "net/socket/Reactor.h"
#include "net/socket/ccSocket.h"
#include "service/cycle/ProcessingCycle.h"
#include "service/schedule/Scheduler.h"
#include "service/shell/ServiceFlags.h"

namespace korvex {
namespace fs = std::filesystem;

namespace {
constexpr std::chrono::milliseconds kPassInterval{100};

int localField(std::time_t when, int std::tm::*field) {
    std::tm local{};
    localtime_r(&when, &local);
    return local.*field;
}
}  // namespace

CKorvexSrvApp::CKorvexSrvApp(RegistryStore& store, std::string programFolder, SystemdNotify notify)
    : class_with_saveload_config(static_cast<Korvex_Configuration&>(*this)),
      Korvex_Configuration(store),
      store_(store),
      programFolder_(std::move(programFolder)),
      notify_(notify),
      cycle_(ProcessingCycle),
      scheduleDue_([this](std::time_t now) { return IsCycleDue(Schedules(), now, lastCycleTime, dialUp_); }),
      clock_([] { return std::time(nullptr); }) {}

CKorvexSrvApp::~CKorvexSrvApp() {
    removePidFile();
    Log().OnDateChanged(nullptr);  // the hook points into this application's store
    Korvex_Configuration::SetDialupEntrySource(nullptr);
}

void CKorvexSrvApp::WriteLogLine(const std::string& text) { LogLine(text); }

// Only an idle service runs a cycle: a trigger that arrives while one runs
// (or before start-up finished) must not mark the service idle in the middle
// of it.
void CKorvexSrvApp::Trigger(int argument) {
    if (cycleIdle) runCycle(argument);
}

void CKorvexSrvApp::ReloadConfiguration() {
    LoadConfigurationWithUpgrade({programFolder_});
    LogWriter::Settings log;
    log.logfileOption = static_cast<int>(Logfileoption);
    log.maxLogfileLengthKiB = static_cast<int>(Max_Logfile_Length);
    log.currentLogfileDate = Current_Logfile_Date;
    Log().Configure(log);
    // Message text is private: only a debugging setting lets it into the log.
    ServiceProtocolLogger().logMessageContent = Log_Message_Content;
    if (Log_Message_Content)
        Events().Warning("Advanced\\Log_Message_Content is set: the text of every message downloaded or sent goes to the log");
}

ScheduleSettings CKorvexSrvApp::Schedules() const {
    ScheduleSettings s;
    s.Schedule_Mode = static_cast<int>(Schedule_Mode);
    s.Schedule_Waittime = Schedule_Waittime;
    s.Schedule = Schedule;
    s.Use_Dialup = Use_Dialup;
    s.DU_Connection = DU_Connection;
    s.DU_Username = DU_Username;
    s.DU_Password = DU_Password;
    s.DU_no_disconnect = DU_no_disconnect;
    s.DU_triger_when_active = DU_triger_when_active;
    s.DU_triger_when_any_active = DU_triger_when_any_active;
    s.DU_min_triger_when_active = DU_min_triger_when_active;
    s.Enable_Eventlog = Enable_Eventlog;
    return s;
}

bool CKorvexSrvApp::StartUp() {
    // The manager hears "running" before the start-up steps, which may take a
    // minute (the test connection): it must not time the start out.
    notify_.Ready();
    Korvex_Configuration::SetDialupEntrySource([this] { return dialUp_.PhoneBookEntries(Enable_Eventlog); });
    ReloadConfiguration();
    RegistryStore* store = &store_;
    Log().OnDateChanged([store](const std::string& date) {
        ccRegistry_Key general(*store, ccRegistry_Key::Root::LocalMachine);
        if (general.CreateSubKey(ProductKeyPath(kProductKey) + "\\General"))
            general.WriteValue(ccRegistry_Value("Current_Logfile_Date", date));
    });
    std::setlocale(LC_ALL, "");
    std::error_code ec;
    fs::current_path(programFolder_, ec);
    Log().SetFolder(programFolder_);
    if (ec) std::cerr << "chdir(" << programFolder_ << "): " << ec.message() << "\n";
    for (const char* folder : kWorkFolders) fs::create_directory(folder, ec);  // an existing folder is fine
    if (!InstallSignalHandlers(false)) {
        std::cerr << CatalogueTemplate(Text::SocketsInitFailed) << "\n";
        Events().Error(CatalogueTemplate(Text::ServiceAbortedSockets));
        return false;
    }
    writePidFile();
    LogLine(CatalogueTemplate(Text::Starting));
    if (Enable_Eventlog) Events().Info(CatalogueTemplate(Text::ServiceStarted));
    requeueUndelivered();
    cycleIdle = true;
    lastCheckTime = lastCycleTime = clock_();
    startupTestConnection();
    loopRunning = true;
    SetStatus("Bereit");
    return true;
}

// Mail downloaded but not delivered by an earlier run (and picked-up files) is
// counted, recovered and written back to the queue file; every cycle loads
// the queue from that file again.
void CKorvexSrvApp::requeueUndelivered() {
    MessageQueue queue;
    std::vector<cUID_Downloaded> uids;
    LoadUids(uids, programFolder_);
    LoadQueue(queue, QueueLoadSettings{programFolder_, nullptr, ReplaceInvalidchars});
    RecoverDownloads(programFolder_, queue, uids, DownloadCreationSettings(*this));
    SaveQueue(queue, programFolder_);
}

// One connection through the configured source address, so that a firewall
// asks about the program at start-up rather than during the first cycle. The
// result does not matter.
void CKorvexSrvApp::startupTestConnection() {
    if (Startup_Test_Host.empty()) return;
    const bool viaProxy = UseHTTPProxy && !HTTPProxy.empty();
    const std::string host = viaProxy ? HTTPProxy : Startup_Test_Host;
    try {
        ccSocket socket;
        ConnectionOptions options;
        options.sourceIp = External_source_IP;
        socket.SetTimeout(60);
        if (socket.Create(options) && socket.Connect(host, viaProxy ? HTTPProxyPort : 80)) socket.SendLine("QUIT\r\n");
        socket.Close();
    } catch (const std::exception&) {
        // ignored: the test only opens the way
    }
}

void CKorvexSrvApp::OuterLoop() {
    while (OuterLoopPass()) Reactor::ForThisThread().Pump(kPassInterval);
}

bool CKorvexSrvApp::OuterLoopPass() {
    if (Flags().stopRequest) return false;
    Reactor::ForThisThread().Pump();
    if (Flags().resendBacklog.exchange(false)) Log().ResendBacklog();
    trimLogOnNewDay();
    const std::time_t now = clock_();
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

void CKorvexSrvApp::runCycle(int argument) {
    cycleIdle = false;
    LeaveImmediateMode();  // a configuration text received now waits for the cycle's end
    LogLine(CatalogueTemplate(Text::CycleStarting));
    SetStatus("Mail Zyklus läuft");
    try {
        cycle_(*this, argument);
    } catch (const std::exception& e) {
        // A cycle that throws must not take the service with it; the next cycle retries.
        LogLine(e.what());
    }
    LogLine(CatalogueTemplate(Text::CycleFinished));
    SetStatus("Bereit");
    cycleIdle = true;
    lastCycleTime = clock_();
    EnterImmediateMode();  // applies (and saves) a configuration text that arrived meanwhile
}

void CKorvexSrvApp::checkReloadSignal() {
    // Asked once a second: open read-only, so the check never takes the
    // store's write lock away from the configuration program.
    ccRegistry_Key general(store_, ccRegistry_Key::Root::LocalMachine);
    if (!general.OpenSubKey(ProductKeyPath(kProductKey) + "\\General") || general.ReadDWORD("Updated", 0) == 0) return;
    LogLine(CatalogueTemplate(Text::ReloadingSettings));
    ReloadConfiguration();
}

void CKorvexSrvApp::trimLogOnNewDay() {
    const int today = localField(clock_(), &std::tm::tm_mday);
    if (today == lastTrimDay_) return;
    lastTrimDay_ = today;
    Log().Trim();
}

void CKorvexSrvApp::ShutDown() {
    notify_.Stopping();
    loopRunning = false;
    if (Enable_Eventlog) Events().Info(CatalogueTemplate(Text::ServiceStopped));
    removePidFile();
}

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

void CKorvexSrvApp::SetStatus(const std::string& text) {
    notify_.Status(text);
    // Written whole through a rename so a reader never sees half a line; no
    // fsync: the status is worthless after a crash anyway.
    const fs::path path = fs::path(programFolder_) / kStatusFileName;
    const std::string tmp = path.string() + ".new";
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return;
    const std::string line = text + "\n";
    const bool written = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    ::close(fd);
    if (written) ::rename(tmp.c_str(), path.c_str());
}

void CKorvexSrvApp::writePidFile() {
    const fs::path path = fs::path(programFolder_) / kPidFileName;
    const std::string pid = std::to_string(::getpid()) + "\n";
    const std::string tmp = path.string() + ".new";
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return;
    const bool written = ::write(fd, pid.data(), pid.size()) == static_cast<ssize_t>(pid.size());
    ::close(fd);
    pidFileWritten_ = written && ::rename(tmp.c_str(), path.c_str()) == 0;
}

void CKorvexSrvApp::removePidFile() {
    if (!pidFileWritten_) return;
    pidFileWritten_ = false;
    std::error_code ignored;
    fs::remove(fs::path(programFolder_) / kPidFileName, ignored);
    fs::remove(fs::path(programFolder_) / kStatusFileName, ignored);
}

}  // namespace korvex
