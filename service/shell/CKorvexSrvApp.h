#pragma once
// The application: start-up, the outer loop that decides once a second
// whether a processing cycle is due, and the orderly shutdown. Runs entirely
// in the service thread; other threads and signal handlers reach it only
// through ServiceFlags.
#include <atomic>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "config/lists/FileLists.h"
#include "config/model/Korvex_Configuration.h"
#include "config/text/class_with_saveload_config.h"
#include "message/queue/MessageQueue.h"
#include "net/forward/ForwardSettings.h"
#include "net/relay/RelaySettings.h"
#include "service/schedule/DialUp.h"
#include "log/Dialog_with_Logfile_and_Trigger.h"
#include "service/schedule/ScheduleSettings.h"
#include "service/shell/SystemdNotify.h"

namespace korvex {

class RegistryStore;
class ccRegistry_Key;
class LogSocketServer;
class ViewerSockets;
class OutgoingForwarder;
class OutgoingQueue;
class RelayServer;

class CKorvexSrvApp : public Dialog_with_Logfile_and_Trigger,
                      public class_with_saveload_config,
                      public Korvex_Configuration {
public:
    using Cycle = std::function<void(CKorvexSrvApp&, int argument)>;
    using Clock = std::function<std::time_t()>;

    // store: the settings store; programFolder: made the current directory at
    // start-up; notify: status reports (disabled in the console modes).
    CKorvexSrvApp(RegistryStore& store, std::string programFolder, SystemdNotify notify = SystemdNotify(false));
    ~CKorvexSrvApp() override;

    // The whole service body: start-up, outer loop until a stop request,
    // shutdown. Returns when the service has finished.
    void Run();
    // Start-up, exactly one processing cycle with argument 0, the log trim,
    // shutdown. The cycle counter lives in the store between runs (cron).
    // False when start-up or a phase of the cycle failed.
    bool RunOnce();

    // The pieces of Run, public for tests. StartUp returns false when the
    // service must end at once (the event loop could not be set up).
    bool StartUp();
    void OuterLoop();
    // One pass of the outer loop without the closing wait; false when the
    // loop must end.
    bool OuterLoopPass();
    void ShutDown();

    // Slot 0: one log line. Slot 1: one processing cycle, only when the service
    // is idle (start-up finished, no cycle running); otherwise nothing.
    void WriteLogLine(const std::string& text) override;
    void Trigger(int argument) override;

    // The processing cycle the loop runs; replaceable for tests.
    void SetCycle(Cycle cycle) { cycle_ = std::move(cycle); }
    // Decides whether the schedule wants a cycle now; by default the schedule and
    // dial-up rules of the settings.
    void SetScheduleCheck(std::function<bool(std::time_t now)> due) { scheduleDue_ = std::move(due); }
    void SetClock(Clock clock) { clock_ = std::move(clock); }
    // Start-up opens the log socket and the viewer sockets only when this is
    // set (the daemon does; tests that run the application in-process do not).
    void EnableMonitoring(bool on) { monitoring_ = on; }

    // Loads the settings (upgrading old ones once) and hands the log its part.
    void ReloadConfiguration();

    // Offers the queued outgoing mail to the provider (see
    // OutgoingForwarder::ForwardOutgoing); inbound: the running cycle's
    // queue, which takes the warning mails made so far.
    void ForwardOutgoing(bool force, MessageQueue* inbound = nullptr);
    // The forwarding and relay parts of the settings.
    ForwardSettings OutgoingForwardSettings() const;
    RelaySettings RelayServerSettings() const;
    // Opens the relay server when Out_SMTP_enable is set (and closes it when
    // not); passes changed limits to an open one.
    void ConfigureRelay();
    // The relay server while it is open, else nullptr.
    RelayServer* Relay() { return relay_.get(); }
    OutgoingQueue& Outgoing() { return *outgoing_; }
    // The schedule and dial-up part of the settings.
    ScheduleSettings Schedules() const;
    DialUp& dialUp() { return dialUp_; }

    const std::string& programFolder() const { return programFolder_; }
    RegistryStore& store() { return store_; }
    SystemdNotify& notify() { return notify_; }

    // Shows what the service is doing: the manager's status line and the
    // status file that "korvexctl status" prints.
    void SetStatus(const std::string& text);

    // State kept between processing cycles.
    bool cycleRunning = false;
    uint32_t cycleCounter = 10000;  // the first cycle after start-up counts 0
    bool saveAfterCycle = false;
    bool phaseFailed = false;  // a phase of the last cycle failed (the exit status of -once)
    std::string automaticSourceIp;  // the source address "Automatic" settled on
    FileLists fileLists;            // replacements.csv, rules.txt, whitelist.txt as last read

    std::atomic<bool> cycleIdle{false};
    std::atomic<bool> loopRunning{false};
    std::time_t lastCheckTime = 0;
    std::time_t lastCycleTime = 0;

private:
    void runCycle(int argument);
    void checkReloadSignal();
    enum class StoreAccess { Read, Write };
    // Runs a store access; a failure is logged (once per text), reported as
    // one Error event until a writing access succeeds again, and false returned.
    bool tryStoreAccess(const std::function<void()>& access, StoreAccess kind = StoreAccess::Write);
    void guardedReload();
    // Writes the log's new date to the store; a store that refuses keeps it
    // pending for retryLogDate at the next pass. Called by the log from any thread.
    void persistLogDate(const std::string& date);
    void retryLogDate();
    void trimLogOnNewDay();
    void writePidFile();
    void removePidFile();
    void requeueUndelivered();
    void startupTestConnection();
    void openMonitoring();
    void announceCrashReport();
    void closeMonitoring();
    // Lines of other threads that must reach the log from the service thread.
    void logMonitoringNotes();

    RegistryStore& store_;
    std::string programFolder_;
    SystemdNotify notify_;
    Cycle cycle_;
    std::function<bool(std::time_t)> scheduleDue_;
    Clock clock_;
    DialUp dialUp_;
    int lastTrimDay_ = -1;
    bool pidFileWritten_ = false;
    const Korvex_Configuration* loading_ = this;  // the settings being loaded (the dial-up list asks them)
    bool reloadPending_ = false;         // the last load failed: retry at the next pass
    bool storeFailureReported_ = false;  // one event per run of failures
    std::string lastStoreError_;
    std::mutex pendingLogDateLock_;  // guards pendingLogDate_ (the log calls from any thread)
    std::string pendingLogDate_;     // a day-change date the store refused so far
    bool monitoring_ = false;
    std::unique_ptr<LogSocketServer> logSocket_;
    std::unique_ptr<ViewerSockets> viewers_;
    std::unique_ptr<OutgoingQueue> outgoing_;
    std::unique_ptr<OutgoingForwarder> forwarder_;
    std::unique_ptr<RelayServer> relay_;
    bool outgoingArrived_ = false;  // the relay queued mail since the last offer
};

// The folders the service keeps its mail in, created at every start.
inline constexpr const char* kWorkFolders[] = {"badmail", "pickup", "toolarge", "archive"};
inline constexpr const char* kPidFileName = "KorvexSrv.pid";
inline constexpr const char* kStatusFileName = "KorvexSrv.status";
// General\<this>: the cycle counter a -once run continues from.
inline constexpr const char* kCycleCounterValue = "Cycle_Counter";

}  // namespace korvex
