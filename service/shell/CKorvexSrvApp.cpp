#include "service/shell/CKorvexSrvApp.h"

#include <fcntl.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <filesystem>
#include <iostream>

#include "base/DurableFile.h"
#include "base/ccException.h"
#include "config/store/RegistryStore.h"
#include "config/store/ccRegistry_Key.h"
#include "crash/CrashReport.h"
#include "filter/spam/HostAddressCacheFile.h"
#include "filter/update/SignatureUpdate.h"
#include "log/Catalogue.h"
#include "log/EventLog.h"
#include "log/LogWriter.h"
#include "log/pipe/LogSocketServer.h"
#include "message/queue/MemoryFiles.h"
#include "message/queue/MessageQueue.h"
#include "net/fetch/DownloadBatch.h"
#include "net/fetch/DownloadHandOver.h"
#include "net/forward/OutgoingForwarder.h"
#include "net/forward/OutgoingQueue.h"
#include "net/forward/SmarthostLogin.h"
#include "net/relay/RelayServer.h"
#include "net/socket/ProtocolLogger.h"
#include "net/socket/Reactor.h"
#include "net/socket/ccSocket.h"
#include "net/viewer/ViewerSockets.h"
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
      clock_([] { return std::time(nullptr); }),
      outgoing_(std::make_unique<OutgoingQueue>(programFolder_)),
      forwarder_(std::make_unique<OutgoingForwarder>(*outgoing_, &ServiceProtocolLogger())) {}

CKorvexSrvApp::~CKorvexSrvApp() {
    closeMonitoring();
    relay_.reset();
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
    // Loaded into a copy: a store that fails half-way leaves the settings in
    // use as they were.
    Korvex_Configuration fresh(static_cast<const Korvex_Configuration&>(*this));
    loading_ = &fresh;
    try {
        fresh.LoadConfigurationWithUpgrade({programFolder_});
    } catch (...) {
        loading_ = this;
        throw;
    }
    loading_ = this;
    static_cast<Korvex_Configuration&>(*this) = fresh;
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

bool CKorvexSrvApp::tryStoreAccess(const std::function<void()>& access, StoreAccess kind) {
    try {
        access();
    } catch (const std::exception& error) {
        // The store may be locked by another process for longer than the busy
        // wait or the disk may be full: the service goes on with what it has
        // and tries again at the next pass.
        const std::string text = error.what();
        if (text != lastStoreError_) LogLine(text);
        lastStoreError_ = text;
        if (!storeFailureReported_) Events().Error(text);
        storeFailureReported_ = true;
        return false;
    }
    // Readers pass a write lock held by another process (WAL): a read that
    // succeeds does not end a run of failed writes, else every pass of a
    // locked store would log and raise the event again.
    if (kind == StoreAccess::Write) {
        lastStoreError_.clear();
        storeFailureReported_ = false;
    }
    return true;
}

void CKorvexSrvApp::persistLogDate(const std::string& date) {
    {
        std::lock_guard lock(pendingLogDateLock_);
        pendingLogDate_ = date;
    }
    const bool written = tryStoreAccess([&] {
        ccRegistry_Key general(store_, ccRegistry_Key::Root::LocalMachine);
        if (general.CreateSubKey(ProductKeyPath(kProductKey) + "\\General"))
            general.WriteValue(ccRegistry_Value("Current_Logfile_Date", date));
    });
    std::lock_guard lock(pendingLogDateLock_);
    if (written && pendingLogDate_ == date) pendingLogDate_.clear();
}

void CKorvexSrvApp::retryLogDate() {
    std::string pending;
    {
        std::lock_guard lock(pendingLogDateLock_);
        pending = pendingLogDate_;
    }
    if (!pending.empty()) persistLogDate(pending);
}

void CKorvexSrvApp::guardedReload() { reloadPending_ = !tryStoreAccess([this] { ReloadConfiguration(); }); }

bool CKorvexSrvApp::StartUp() {
    // The manager hears "running" before the start-up steps, which may take a
    // minute (the test connection): it must not time the start out.
    notify_.Ready();
    // A machine without nmcli is only worth an event when dial-up is in use.
    Korvex_Configuration::SetDialupEntrySource(
        [this] { return dialUp_.PhoneBookEntries(loading_->Enable_Eventlog && loading_->Use_Dialup); });
    guardedReload();
    // Called by the log outside its lock; a store failure here must not reach
    // the log line that changed the day.
    Log().OnDateChanged([this](const std::string& date) { persistLogDate(date); });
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
    if (monitoring_) openMonitoring();
    LogLine(CatalogueTemplate(Text::Starting));
    if (Enable_Eventlog) Events().Info(CatalogueTemplate(Text::ServiceStarted));
    announceCrashReport();
    requeueUndelivered();
    if (viewers_) viewers_->Open(*this);
    cycleIdle = true;
    EnterImmediateMode();  // from now on a received configuration text applies at once
    lastCheckTime = lastCycleTime = clock_();
    CheckSignatureFiles(*this, programFolder_);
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
    outgoing_->Load();
    LoadHostAddressCache(ProcessHostAddressCache(), programFolder_);
}

namespace {
std::vector<std::string> listWords(const std::string& text) {
    std::vector<std::string> words;
    std::string word;
    for (const char c : text + " ") {
        if (c == ' ' || c == ',' || c == ';' || c == '\t') {
            if (!word.empty()) words.push_back(word);
            word.clear();
        } else {
            word += c;
        }
    }
    return words;
}
}  // namespace

ForwardSettings CKorvexSrvApp::OutgoingForwardSettings() const {
    ForwardSettings s;
    s.enabled = Out_SMTP_enable;
    s.waitUntilPop = Out_SMTP_wait_until_POP;
    s.server = Out_SMTP_Server;
    s.port = Out_SMTP_Port;
    s.needsAuth = Out_SMTP_needs_Auth;
    s.username = Out_SMTP_Username;
    s.password = Out_SMTP_Password;
    s.auth = Out_SMTP_Auth_Method == kAuthOAuth ? OutgoingAuth::OAuth : OutgoingAuth::Password;
    s.accessToken = [this] { return ServiceTokenCache().AccessToken(SmarthostLogin(*this)); };
    // An unknown value takes the safe default: STARTTLS required.
    s.tls = Out_SMTP_TLS <= 2 ? static_cast<OutgoingTls>(Out_SMTP_TLS) : OutgoingTls::StartTls;
    s.connection.sourceIp = External_source_IP;
    s.connection.automaticSourceIp = automaticSourceIp;
    s.connection.sslVerify = true;
    s.connection.caFile = CA_File;
    s.connection.tlsProviderDomain = TLS_Provider_Domain;
    s.heloName = HELO_Domain;
    s.finalReplySeconds = static_cast<int>(SMTP_Timeout);
    s.postmaster = Postmaster;
    s.maxQueueDays = Max_Queue_Days;
    return s;
}

RelaySettings CKorvexSrvApp::RelayServerSettings() const {
    RelaySettings s;
    s.listenAddresses = listWords(In_SMTP_Listen);
    s.port = In_SMTP_Port;
    s.allowedNetworks = In_SMTP_Allowed;
    s.maxMessageBytes = In_SMTP_Max_Size;
    s.folder = outgoing_->Folder();
    s.logger = &ServiceProtocolLogger();
    return s;
}

void CKorvexSrvApp::ConfigureRelay() {
    if (!Out_SMTP_enable) {
        relay_.reset();
        return;
    }
    if (relay_) {
        relay_->UpdateSettings(RelayServerSettings());
        return;
    }
    relay_ = std::make_unique<RelayServer>(RelayServerSettings(), [this](std::vector<std::unique_ptr<cMessage>> messages) {
        const bool queued = outgoing_->AcceptAll(std::move(messages), Rules);
        outgoingArrived_ = outgoingArrived_ || queued;
        return queued;
    });
    if (!relay_->Open()) relay_.reset();  // logged; tried again at the next reload
}

void CKorvexSrvApp::ForwardOutgoing(bool force, MessageQueue* inbound) {
    outgoingArrived_ = false;
    forwarder_->ForwardOutgoing(OutgoingForwardSettings(), force, inbound);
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
    if (viewers_) viewers_->Sweep();  // here no socket handler runs
    logMonitoringNotes();
    if (Flags().resendBacklog.exchange(false)) Log().ResendBacklog();
    if (cycleIdle && Flags().deliverOnlyNow.exchange(false)) runCycle(1);
    trimLogOnNewDay();
    const std::time_t now = clock_();
    const bool triggered = Flags().triggerNow;
    const bool newSecond = localField(now, &std::tm::tm_sec) != localField(lastCheckTime, &std::tm::tm_sec);
    // Mail the relay took goes out at the next pass, not only at the next second.
    if ((newSecond || outgoingArrived_) && cycleIdle) ForwardOutgoing(false);
    if (newSecond || triggered) {
        lastCheckTime = now;
        // before a reload, which would hand the log the date still in the store
        retryLogDate();
        checkReloadSignal();
        const bool due = scheduleDue_(now);
        if (cycleIdle && (due || Flags().triggerNow)) {
            Flags().triggerNow = false;
            runCycle(0);
        }
    }
    Log().Flush();  // what a pass logged is in the file before the loop waits again
    return !Flags().stopRequest;
}

void CKorvexSrvApp::runCycle(int argument) {
    cycleIdle = false;
    LeaveImmediateMode();  // a configuration text received now waits for the cycle's end
    LogLine(CatalogueTemplate(Text::CycleStarting));
    SetStatus("Mail Zyklus läuft");
    phaseFailed = false;
    try {
        cycle_(*this, argument);
    } catch (const std::exception& e) {
        // A cycle that throws must not take the service with it; the next cycle retries.
        LogLine(e.what());
        phaseFailed = true;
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
    bool updated = false;
    if (!tryStoreAccess([&] {
            ccRegistry_Key general(store_, ccRegistry_Key::Root::LocalMachine);
            updated = general.OpenSubKey(ProductKeyPath(kProductKey) + "\\General") &&
                      general.ReadDWORD("Updated", 0) != 0;
        }, StoreAccess::Read))
        return;
    if (!updated && !reloadPending_) return;
    if (updated && !reloadPending_) LogLine(CatalogueTemplate(Text::ReloadingSettings));
    guardedReload();
    if (loopRunning) ConfigureRelay();
}

void CKorvexSrvApp::trimLogOnNewDay() {
    const int today = localField(clock_(), &std::tm::tm_mday);
    if (today == lastTrimDay_) return;
    lastTrimDay_ = today;
    Log().Trim();
}

void CKorvexSrvApp::ShutDown() {
    Log().Flush();
    notify_.Stopping();
    relay_.reset();  // sessions still in DATA are told 421; nothing of theirs is queued
    loopRunning = false;
    closeMonitoring();
    if (Enable_Eventlog) Events().Info(CatalogueTemplate(Text::ServiceStopped));
    removePidFile();
}

void CKorvexSrvApp::Run() {
    if (StartUp()) {
        ConfigureRelay();
        OuterLoop();
        ShutDown();
    }
    Flags().serviceFinished = true;
}

bool CKorvexSrvApp::RunOnce() {
    const bool started = StartUp();
    if (started) {
        const std::string general = ProductKeyPath(kProductKey) + "\\General";
        // Schedule_delay counts cycles: under cron each run is the next one.
        tryStoreAccess([&] {
            ccRegistry_Key key(store_, ccRegistry_Key::Root::LocalMachine);
            if (key.OpenSubKey(general)) cycleCounter = key.ReadDWORD(kCycleCounterValue, cycleCounter);
        }, StoreAccess::Read);
        runCycle(0);
        tryStoreAccess([&] {
            ccRegistry_Key key(store_, ccRegistry_Key::Root::LocalMachine);
            if (key.CreateSubKey(general)) key.WriteValue(ccRegistry_Value(kCycleCounterValue, cycleCounter));
        });
        Log().Trim();  // the outer loop trims once a day; a cron run has no outer loop
        ShutDown();
    }
    Flags().serviceFinished = true;
    return started && !phaseFailed;
}

// The log socket starts before the first line of this run, so that a
// follower sees the start; the viewers open once the queue is loaded.
void CKorvexSrvApp::openMonitoring() {
    logSocket_ = std::make_unique<LogSocketServer>(Log());
    try {
        logSocket_->Start(programFolder_, [](char command) {
            (command == 'v' ? Flags().deliverOnlyNow : Flags().triggerNow) = true;
        });
    } catch (const ccException& e) {
        LogLine(CatalogueText(Text::LogSocketFailed, LogSocketServer::kSocketName, e.what()));
        logSocket_.reset();
    }
    viewers_ = std::make_unique<ViewerSockets>(*this, *this);
}

void CKorvexSrvApp::announceCrashReport() {
    const auto report = TakeNewCrashReport(programFolder_);
    if (!report) return;
    const std::string text = CatalogueText(Text::CrashReportFound, *report);
    LogLine(text);
    Events().Warning(text);
}

void CKorvexSrvApp::logMonitoringNotes() {
    if (!logSocket_) return;
    for (const std::string& note : logSocket_->TakeNotes()) LogLine(note);
}

void CKorvexSrvApp::closeMonitoring() {
    if (viewers_) viewers_->Close();
    viewers_.reset();
    if (logSocket_) {
        logSocket_->Stop();
        logMonitoringNotes();
    }
    logSocket_.reset();
}

void CKorvexSrvApp::SetStatus(const std::string& text) {
    Log().Flush();  // a status says what is done: the log lines of it come first
    notify_.Status(text);
    // Written whole through a rename so a reader never sees half a line; no
    // fsync: the status is worthless after a crash anyway.
    const fs::path path = fs::path(programFolder_) / kStatusFileName;
    try {
        ReplaceFile(path.string(), text + "\n", ReplaceOptions{0644, false, {}});
    } catch (const ccException&) {
        // a status line that cannot be written only leaves the old one
    }
}

void CKorvexSrvApp::writePidFile() {
    const fs::path path = fs::path(programFolder_) / kPidFileName;
    try {
        ReplaceFile(path.string(), std::to_string(::getpid()) + "\n", ReplaceOptions{0644, false, {}});
        pidFileWritten_ = true;
    } catch (const ccException&) {
        pidFileWritten_ = false;
    }
}

void CKorvexSrvApp::removePidFile() {
    if (!pidFileWritten_) return;
    pidFileWritten_ = false;
    std::error_code ignored;
    fs::remove(fs::path(programFolder_) / kPidFileName, ignored);
    fs::remove(fs::path(programFolder_) / kStatusFileName, ignored);
}

}  // namespace korvex
