/*
 * Tests the service application CKorvexSrvApp in a temporary program folder with its own settings
 * store, a clock the test sets by hand and a cycle body that only records its argument. Each
 * OuterLoopPass looks at the stop, trigger and reload flags in Flags(), the store and the
 * schedule, and may run one cycle; most tests call StartUp first. Later groups hold the store's
 * write lock from a second SQLite connection to check that a locked store is reported once and
 * retried, and table tests cover the missing-nmcli event and the start-mode parser.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "config/store/RegistryStore.h"
#include "config/store/ccRegistry_Key.h"
#include "log/Catalogue.h"
#include "log/LogWriter.h"
#include "message/cMessage.h"
#include "net/forward/OutgoingQueue.h"
#include "net/relay/RelayServer.h"
#include "service/shell/CKorvexSrvApp.h"
#include "service/shell/ServiceFlags.h"
#include "service/shell/ServiceShell.h"
#include "support/FakeNmcli.h"
#include "support/TempFolder.h"

namespace korvex {
namespace {

namespace fs = std::filesystem;

struct AppFixture : ::testing::Test {
    // TearDown restores this folder, because StartUp moves the working folder into the program
    // folder.
    fs::path savedCwd = fs::current_path();
    test::TempFolder folder;
    RegistryStore store{(folder / "registry.db").string()};
    CKorvexSrvApp app{store, folder.str()};
    // The time the injected clock returns; tests move between seconds by advancing it themselves.
    std::time_t now = 1765000000;
    std::vector<int> cycles;

    void SetUp() override {
        // Flags() is process-wide, so each test starts with these flags cleared.
        Flags().stopRequest = Flags().triggerNow = Flags().resendBacklog = false;
        app.SetClock([this] { return now; });
        app.SetCycle([this](CKorvexSrvApp&, int argument) { cycles.push_back(argument); });
    }
    void TearDown() override {
        fs::current_path(savedCwd);
        Flags().stopRequest = Flags().triggerNow = false;
    }
    // The log buffers its lines: what the test reads must be written first.
    std::string logText() {
        Log().Flush();
        return test::ReadFileText(folder / "KorvexSrv.log");
    }
    // Without a syslog socket the events go to a file in the working folder.
    static bool eventsVisible() { return !fs::exists("/dev/log"); }
    std::string eventsText() { return test::ReadFileText(folder / "KorvexSrvEvents.log"); }
    // Opens the General key, creating it when needed, where the Updated flag and the log settings
    // live.
    ccRegistry_Key general() {
        ccRegistry_Key key(store, ccRegistry_Key::Root::LocalMachine);
        key.CreateSubKey("SOFTWARE\\Korvex\\General");
        return key;
    }
    // The search resumes one character after each hit, so overlapping occurrences are counted too.
    size_t count(const std::string& text, const std::string& what) {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    }
};

// An existing badmail file survives StartUp, which also creates every work folder, enters the
// program folder, logs the start line and writes the process id plus a newline into the pid file.
TEST_F(AppFixture, StartUpPreparesTheProgramFolderAndShutDownCleansUp) {
    fs::create_directory(folder / "badmail");
    test::WriteFileText(folder / "badmail" / "keep.eml", "x");
    ASSERT_TRUE(app.StartUp());
    for (const char* name : kWorkFolders) EXPECT_TRUE(fs::is_directory(folder / name)) << name;
    EXPECT_TRUE(fs::exists(folder / "badmail" / "keep.eml")) << "existing folders keep their content";
    EXPECT_EQ(fs::current_path(), folder.path());
    EXPECT_NE(logText().find(": Starte Korvex\n"), std::string::npos);
    EXPECT_EQ(test::ReadFileText(folder / kPidFileName), std::to_string(::getpid()) + "\n");
    // Right after StartUp the app is idle and counts the start-up time as its last cycle time.
    EXPECT_TRUE(app.cycleIdle);
    EXPECT_EQ(app.lastCycleTime, now);
    app.ShutDown();
    EXPECT_FALSE(fs::exists(folder / kPidFileName));
}

// The first pass has neither trigger nor due schedule. After triggerNow is set, the next pass runs
// cycle 0, clears the flag, takes the pass's time as last cycle time and brackets the cycle with
// start and end lines in the log.
TEST_F(AppFixture, TriggerRunsExactlyOneCycleFramedByTheCycleLines) {
    ASSERT_TRUE(app.StartUp());
    EXPECT_TRUE(app.OuterLoopPass());
    EXPECT_TRUE(cycles.empty()) << "no trigger, no schedule: no cycle";
    Flags().triggerNow = true;
    now += 5;
    EXPECT_TRUE(app.OuterLoopPass());
    EXPECT_EQ(cycles, std::vector<int>{0});
    EXPECT_FALSE(Flags().triggerNow);
    EXPECT_EQ(app.lastCycleTime, now);
    EXPECT_TRUE(app.cycleIdle);
    const std::string log = logText();
    const size_t start = log.find("Mail Zyklus startet ---");
    const size_t end = log.find("Mail Zyklus beendet ---");
    ASSERT_NE(start, std::string::npos);
    ASSERT_NE(end, std::string::npos);
    EXPECT_LT(start, end);
    now += 1;
    app.OuterLoopPass();
    EXPECT_EQ(cycles.size(), 1u) << "the trigger is consumed";
}

// The log buffers its lines; a phase that reported its status has them in the
// file, so a process killed (SIGKILL: nothing runs on the way out) right after
// loses none. The buffer's time limit is set beyond the test: only the flush
// before the status can have written them.
TEST_F(AppFixture, APhaseThatReportedItsStatusHasAllItsLinesInTheFileWhenKilled) {
    // The pipe lets the child tell the parent that the phase has reported its status.
    int ready[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(ready[0]);
        // An hour-long interval means only an explicit flush can put the 50 lines into the file
        // during the test.
        Log().SetFlushInterval(std::chrono::hours(1));
        app.SetCycle([&](CKorvexSrvApp& self, int) {
            for (int i = 0; i < 50; ++i) LogLine("Phase Zeile " + std::to_string(i));
            self.SetStatus("Phase fertig");
            // One byte tells the parent the phase is done; the child then waits forever, so only
            // SIGKILL ends it.
            [[maybe_unused]] const ssize_t n = ::write(ready[1], "x", 1);
            for (;;) ::pause();
        });
        // If Trigger ever returned, _exit would end the child without running destructors or any
        // flush.
        if (app.StartUp()) app.Trigger(0);
        ::_exit(1);
    }
    ::close(ready[1]);
    pollfd wait{ready[0], POLLIN, 0};
    // Waits at most 20 seconds; a result of 1 means the byte arrived.
    const bool phaseDone = ::poll(&wait, 1, 20000) == 1;
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(ready[0]);
    ASSERT_TRUE(phaseDone) << "the child never finished its phase";
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    // logText flushes the parent's own log buffer, which never held the child's lines, so each
    // line found was written by the child's flush.
    const std::string log = logText();
    for (int i = 0; i < 50; ++i)
        EXPECT_NE(log.find(": Phase Zeile " + std::to_string(i) + "\n"), std::string::npos) << i << "\n" << log;
}

// A trigger set while the cycle runs does not touch that cycle; the flag stays set, and the next
// pass, in the same second, runs a second cycle.
TEST_F(AppFixture, TriggerDuringACycleRunsTheNextCycleRightAfterIt) {
    app.SetCycle([this](CKorvexSrvApp& self, int argument) {
        cycles.push_back(argument);
        if (cycles.size() == 1) {
            Flags().triggerNow = true;  // arrives while the cycle runs
            EXPECT_FALSE(self.cycleIdle);
        }
    });
    ASSERT_TRUE(app.StartUp());
    Flags().triggerNow = true;
    app.OuterLoopPass();
    EXPECT_EQ(cycles.size(), 1u) << "no effect on the running cycle";
    EXPECT_TRUE(Flags().triggerNow) << "the flag stays set";
    app.OuterLoopPass();  // same second: the trigger alone starts it
    EXPECT_EQ(cycles.size(), 2u);
}

// The check returns true only on its second call. It is not asked in the start-up second and is
// asked once in the next second although two passes run, so cycle 0 starts one second later.
TEST_F(AppFixture, ScheduleDecidesOncePerSecond) {
    int asked = 0;
    app.SetScheduleCheck([&](std::time_t) { return ++asked == 2; });
    ASSERT_TRUE(app.StartUp());
    app.OuterLoopPass();
    EXPECT_EQ(asked, 0) << "same second as start-up: nothing to decide";
    now += 1;
    app.OuterLoopPass();
    app.OuterLoopPass();
    EXPECT_EQ(asked, 1);
    EXPECT_TRUE(cycles.empty());
    now += 1;
    app.OuterLoopPass();
    EXPECT_EQ(cycles, std::vector<int>{0});
}

// Setting Updated makes the next pass reload the settings once, write Updated back to 0 and hand
// the new log length to the log.
TEST_F(AppFixture, UpdatedFlagReloadsTheSettingsAndIsCleared) {
    ASSERT_TRUE(app.StartUp());
    general().WriteValue(ccRegistry_Value("Updated", 1u));
    general().WriteValue(ccRegistry_Value("Max_Logfile_Length", 7u));
    now += 1;
    app.OuterLoopPass();
    EXPECT_EQ(count(logText(), "Geänderte Konfiguration wird geladen."), 1u);
    EXPECT_EQ(general().ReadDWORD("Updated", 9), 0u);
    EXPECT_EQ(Log().CurrentSettings().maxLogfileLengthKiB, 7);
    now += 1;
    app.OuterLoopPass();
    EXPECT_EQ(count(logText(), "Geänderte Konfiguration wird geladen."), 1u) << "reloaded once";
}

// The listening relay itself is tested end to end (tests/programs/relay_forward_end_to_end.sh).
TEST_F(AppFixture, RelayOpensOnlyWhenEnabledAndLogsAnAddressItCannotUse) {
    ASSERT_TRUE(app.StartUp());
    // The relay is off by default, so no server is created.
    app.ConfigureRelay();
    EXPECT_EQ(app.Relay(), nullptr) << "Out_SMTP_enable is off by default";
    app.Out_SMTP_enable = true;
    app.In_SMTP_Listen = "127.0.0.1";
    app.In_SMTP_Port = 0;
    app.ConfigureRelay();
    // Port 0 binds nothing (Create leaves the socket to Connect): no listener, logged.
    EXPECT_EQ(app.Relay(), nullptr);
    EXPECT_NE(logText().find("SMTP relay: cannot listen on 127.0.0.1 port 0"), std::string::npos) << logText();
    app.ShutDown();
}

// A durable warning accepted into the outgoing queue is handed to the cycle's queue with its file
// still on disk, and the outgoing queue is left empty.
TEST_F(AppFixture, WarningMailsAboutOutgoingMailJoinTheCyclesQueue) {
    ASSERT_TRUE(app.StartUp());
    auto warning = std::make_unique<cMessage>(app.Outgoing().Folder());
    warning->AppendText("To: postmaster\r\n\r\nwarning\r\n");
    warning->MakeDurable();
    warning->state = 0;
    warning->targetAddress = "postmaster@corp.example";
    ASSERT_TRUE(app.Outgoing().Accept(std::move(warning), {}));
    MessageQueue cycleQueue;
    app.ForwardOutgoing(true, &cycleQueue);  // forwarding itself is off: the hand-over happens all the same
    ASSERT_EQ(cycleQueue.size(), 1u);
    EXPECT_EQ(cycleQueue[0]->targetAddress, "postmaster@corp.example");
    EXPECT_TRUE(fs::exists(folder / cycleQueue[0]->fileName));
    EXPECT_TRUE(app.Outgoing().Messages().empty());
    app.ShutDown();
}

// A stop request set before Run ends the loop without any cycle and marks the service finished;
// RunOnce then runs exactly one cycle.
TEST_F(AppFixture, StopRequestEndsTheLoopAndRunOnceRunsOneCycle) {
    Flags().stopRequest = true;
    app.Run();
    EXPECT_TRUE(cycles.empty());
    EXPECT_TRUE(Flags().serviceFinished);
    Flags().stopRequest = false;
    app.RunOnce();
    EXPECT_EQ(cycles, std::vector<int>{0});
}

// ---------------------------------------------------------------- store held by another process

// A second connection holding the store's write lock, as the configuration
// program does while it saves; released on Release or destruction.
class StoreWriteLock {
public:
    explicit StoreWriteLock(const fs::path& path) {
        EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK);
        // BEGIN IMMEDIATE takes the write lock at once, so the app's writes meet a busy store
        // while reads still pass.
        EXPECT_EQ(sqlite3_exec(db_, "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db_);
    }
    ~StoreWriteLock() { Release(); }
    // The null check turns a second call, such as the destructor's after Release, into a no-op;
    // ROLLBACK drops the lock without writing anything.
    void Release() {
        if (!db_) return;
        sqlite3_exec(db_, "ROLLBACK;", nullptr, nullptr, nullptr);
        sqlite3_close(db_);
        db_ = nullptr;
    }

private:
    sqlite3* db_ = nullptr;
};

struct LockedStore : AppFixture {
    const std::string lockedText = "database is locked";
    void SetUp() override {
        AppFixture::SetUp();
        store.SetBusyTimeout(20);  // fail at once instead of after 30 s
    }
    void TearDown() override {
        // Some tests here replace the log's clock; restoring the wall clock keeps later tests in
        // the same process unaffected.
        Log().SetClock([] { return std::time(nullptr); });
        AppFixture::TearDown();
    }
    // However many passes meet the lock, it is reported exactly once in the log and, where events
    // can be read, once as an error event.
    void expectReportedOnce() {
        EXPECT_EQ(count(logText(), lockedText), 1u) << logText();
        if (eventsVisible()) {
            EXPECT_EQ(count(eventsText(), "Error: settings store"), 1u) << eventsText();
        }
    }
};

// While the lock is held the reload fails on every pass, and the service keeps its old log length.
// Updated stays set, so the first pass after Release reloads, applies 7 and clears the flag.
TEST_F(LockedStore, ReloadKeepsTheSettingsAndSucceedsOnceTheLockIsGone) {
    ASSERT_TRUE(app.StartUp());
    const uint32_t before = app.Max_Logfile_Length;
    general().WriteValue(ccRegistry_Value("Max_Logfile_Length", 7u));
    general().WriteValue(ccRegistry_Value("Updated", 1u));
    StoreWriteLock holder(folder / "registry.db");
    for (int pass = 0; pass < 3; ++pass) {
        now += 1;
        EXPECT_TRUE(app.OuterLoopPass()) << "a locked store never stops the service";
    }
    expectReportedOnce();
    EXPECT_EQ(app.Max_Logfile_Length, before) << "the loaded settings stay";
    EXPECT_EQ(Log().CurrentSettings().maxLogfileLengthKiB, static_cast<int>(before));

    holder.Release();
    now += 1;
    EXPECT_TRUE(app.OuterLoopPass());
    EXPECT_EQ(app.Max_Logfile_Length, 7u);
    EXPECT_EQ(Log().CurrentSettings().maxLogfileLengthKiB, 7);
    EXPECT_EQ(general().ReadDWORD("Updated", 9), 0u);
    expectReportedOnce();
}

TEST_F(LockedStore, DayChangeWriteIsRetriedAtALaterPass) {
    ASSERT_TRUE(app.StartUp());
    std::time_t logNow = now;
    Log().SetClock([&] { return logNow; });
    app.WriteLogLine("erster Tag");  // the day of logNow, written while the store is free
    const auto storedDate = [&] {  // read-only: the held lock lets readers pass
        ccRegistry_Key key(store, ccRegistry_Key::Root::LocalMachine);
        return key.OpenSubKey("SOFTWARE\\Korvex\\General") ? key.ReadString("Current_Logfile_Date", "") : "";
    };
    const std::string firstDay = storedDate();

    StoreWriteLock holder(folder / "registry.db");
    // A day later on the log's clock, so the next line starts a new log day whose date must be
    // written to the store.
    logNow += 24 * 3600;
    app.WriteLogLine("zweiter Tag");
    for (int pass = 0; pass < 3; ++pass) {
        now += 1;
        EXPECT_TRUE(app.OuterLoopPass());
    }
    EXPECT_NE(logText().find(": zweiter Tag\n"), std::string::npos) << "the line that changed the day is kept";
    expectReportedOnce();
    EXPECT_EQ(storedDate(), firstDay);

    holder.Release();
    now += 1;
    EXPECT_TRUE(app.OuterLoopPass());
    const std::string secondDay = Log().CurrentSettings().currentLogfileDate;
    EXPECT_NE(secondDay, firstDay);
    EXPECT_EQ(storedDate(), secondDay) << "the new date reaches the store once it is free";
}

// ---------------------------------------------------------------- missing nmcli

struct NmcliCase {
    const char* name;
    uint32_t useDialup;
    size_t events;  // event 31 after start-up and one reload
};

class MissingNmcli : public AppFixture, public ::testing::WithParamInterface<NmcliCase> {};

// nmcli is taken off PATH and Use_Dialup is stored before StartUp. With dial-up in use, the
// missing nmcli gives one error event at start-up and one at the reload; without it there are
// none.
TEST_P(MissingNmcli, IsAnEventOnlyWhenDialUpIsInUse) {
    if (!eventsVisible()) GTEST_SKIP() << "events go to syslog (/dev/log exists): they cannot be read back";
    test::FakeNmcli nmcli;
    nmcli.RemoveFromPath();
    ccRegistry_Key connection(store, ccRegistry_Key::Root::LocalMachine);
    ASSERT_TRUE(connection.CreateSubKey("SOFTWARE\\Korvex\\Connection"));
    connection.WriteValue(ccRegistry_Value("Use_Dialup", GetParam().useDialup));
    fs::current_path(folder.path());  // the start-up load runs before the service changes folder
    ASSERT_TRUE(app.StartUp());
    general().WriteValue(ccRegistry_Value("Updated", 1u));
    now += 1;
    app.OuterLoopPass();
    ASSERT_EQ(general().ReadDWORD("Updated", 9), 0u) << "reloaded";
    const std::string event31 = "Error: " + CatalogueText(Text::DialUpComponentMissing);
    EXPECT_EQ(count(eventsText(), event31), GetParam().events) << eventsText();
}

INSTANTIATE_TEST_SUITE_P(Cases, MissingNmcli,
                         ::testing::Values(NmcliCase{"without_dialup", 0, 0}, NmcliCase{"with_dialup", 1, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

struct ModeCase {
    const char* argument;
    StartMode mode;
    // Names the case in gtest output; a null argument prints as "(none)".
    friend std::ostream& operator<<(std::ostream& out, const ModeCase& c) {
        return out << (c.argument ? c.argument : "(none)");
    }
};

class StartModes : public ::testing::TestWithParam<ModeCase> {};

TEST_P(StartModes, FirstArgumentSelectsTheMode) { EXPECT_EQ(ParseStartMode(GetParam().argument), GetParam().mode); }

// Only a leading '-' or '/' marks a mode, in any letter case; no argument, a bare word or an
// unknown option selects Service.
INSTANTIATE_TEST_SUITE_P(Table, StartModes,
                         ::testing::Values(ModeCase{nullptr, StartMode::Service}, ModeCase{"-debug", StartMode::Debug},
                                           ModeCase{"/DEBUG", StartMode::Debug}, ModeCase{"/MENU", StartMode::Menu},
                                           ModeCase{"-Once", StartMode::Once}, ModeCase{"menu", StartMode::Service},
                                           ModeCase{"debug", StartMode::Service},
                                           ModeCase{"-other", StartMode::Service}));

}  // namespace
}  // namespace korvex
