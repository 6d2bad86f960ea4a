/*
 * Tests the cycle decision IsCycleDue and its helper ScheduleMatches in the modes used here: a
 * weekly list of weekday, hour and minute entries (mode 1), a waiting time in minutes after the
 * last cycle (mode 0), and connection-triggered cycles through DialUp (mode 2). Times are built in
 * local time so the checks hold in any time zone. RunLoop imitates the service's outer loop,
 * asking once a second and moving the last cycle time to the end of each cycle, so tests can
 * assert the exact start times a setting produces.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "log/Catalogue.h"
#include "log/EventLog.h"
#include "service/schedule/DialUp.h"
#include "service/schedule/Scheduler.h"
#include "support/FakeNmcli.h"

namespace korvex {
namespace {

// Local time, whatever the TZ of the machine running the tests.
std::time_t Local(int year, int month, int day, int hour, int minute, int second) {
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    // -1 lets mktime decide whether daylight saving applies, so the given wall-clock time is kept.
    t.tm_isdst = -1;
    return std::mktime(&t);
}

// 2024-01-01 was a Monday.
std::time_t Monday(int hour, int minute, int second, int weeksLater = 0) {
    // Adding 7 * weeksLater keeps the weekday; mktime rolls a day past the month's end into the
    // following month.
    return Local(2024, 1, 1 + 7 * weeksLater, hour, minute, second);
}

// The outer loop around the decision: asks once a second from `from` to
// `to`; a due cycle runs `cycleSeconds` and then becomes the last cycle time.
// Returns the start times of the cycles.
template <typename CycleBody>
std::vector<std::time_t> RunLoop(const ScheduleSettings& settings, DialUp& dialUp, std::time_t startUp,
                                 std::time_t to, int cycleSeconds, CycleBody body) {
    std::vector<std::time_t> starts;
    std::time_t lastCycleTime = startUp;
    // After a due cycle, now jumps by cycleSeconds and becomes lastCycleTime, and the loop's ++now
    // adds one second, so the next question comes one second after the cycle ends. For example, a
    // start at 10:10:00 with 30 s gives a last cycle time of 10:10:30.
    for (std::time_t now = startUp; now <= to; ++now) {
        if (!IsCycleDue(settings, now, lastCycleTime, dialUp)) continue;
        starts.push_back(now);
        body();
        now += cycleSeconds;
        lastCycleTime = now;
    }
    return starts;
}

class ScheduleTest : public ::testing::Test {
protected:
    // Only the profile list is set here; tests that need active lines set "active" themselves.
    ScheduleTest() { nmcli.Set("connections", "Provider:gsm\nOffice:vpn\nWired connection 1:802-3-ethernet\n"); }

    std::string EventsText() const { return test::ReadFileText(nmcli.folder() / "KorvexSrvEvents.log"); }

    test::FakeNmcli nmcli;
    EventLog events{nmcli.folder().str(), (nmcli.folder() / "no-such-socket").string()};
    std::vector<std::string> lines;
    DialUp dialUp{events, [this](const std::string& line) { lines.push_back(line); }};
    ScheduleSettings settings;
};

// ---------------------------------------------------------------- schedule list

TEST(ScheduleMatch, WeekdayZeroIsMondayAndSixIsSunday) {
    // Each weekday number is tried against each day of the first week of 2024 at 08:00:30; only
    // the matching day may fire.
    for (unsigned weekday = 0; weekday < 7; ++weekday) {
        const std::vector<Scheduletime> entries = {{weekday, 8, 0}};
        for (int day = 0; day < 7; ++day) {  // 2024-01-01 (Monday) .. 2024-01-07 (Sunday)
            EXPECT_EQ(ScheduleMatches(entries, Local(2024, 1, 1 + day, 8, 0, 30)), static_cast<int>(weekday) == day)
                << "Weekday " << weekday << " on 2024-01-0" << 1 + day;
        }
    }
}

// A match needs the weekday, hour and minute of one entry; seconds are ignored, so 08:00:59 still
// matches, and an empty list never matches.
TEST(ScheduleMatch, HourAndMinuteMustBothMatchAndAnyEntryWillDo) {
    const std::vector<Scheduletime> entries = {{0, 8, 0}, {2, 17, 45}};
    EXPECT_TRUE(ScheduleMatches(entries, Monday(8, 0, 59)));
    EXPECT_FALSE(ScheduleMatches(entries, Monday(8, 1, 0)));
    EXPECT_FALSE(ScheduleMatches(entries, Monday(9, 0, 0)));
    EXPECT_FALSE(ScheduleMatches(entries, Monday(17, 45, 0)));
    EXPECT_TRUE(ScheduleMatches(entries, Local(2024, 1, 3, 17, 45, 0)));  // Wednesday
    EXPECT_FALSE(ScheduleMatches({}, Monday(8, 0, 0)));
}

// Cycle lengths of 0, 5, 59 and 75 s all give the single start at 08:00:00: a cycle ending inside
// that minute does not start another, and one ending after it finds the minute over.
TEST_F(ScheduleTest, MondayEightOClockRunsOnceInThatMinuteHoweverOftenItIsAsked) {
    settings.Schedule_Mode = 1;
    settings.Schedule = {{0, 8, 0}};
    for (int cycleSeconds : {0, 5, 59, 75}) {
        const auto starts = RunLoop(settings, dialUp, Monday(7, 58, 0), Monday(8, 3, 0), cycleSeconds, [] {});
        EXPECT_EQ(starts, (std::vector<std::time_t>{Monday(8, 0, 0)})) << "cycle of " << cycleSeconds << " s";
    }
}

TEST_F(ScheduleTest, LastWeeksRunInTheSameMinuteDoesNotBlockThisWeeks) {
    settings.Schedule_Mode = 1;
    settings.Schedule = {{0, 8, 0}};
    // The last cycle a week earlier in the same minute does not block this week's run, while a
    // question ten seconds after a cycle in this very minute is refused.
    EXPECT_TRUE(IsCycleDue(settings, Monday(8, 0, 10, 1), Monday(8, 0, 30), dialUp));
    EXPECT_FALSE(IsCycleDue(settings, Monday(8, 0, 40), Monday(8, 0, 30), dialUp));
}

TEST_F(ScheduleTest, ScheduleListModeNeverUsesTheWaitingTime) {
    settings.Schedule_Mode = 1;
    settings.Schedule_Waittime = 1;
    settings.Schedule = {{0, 8, 0}};
    // Four hours with a one-minute wait are still not due, because in mode 1 only the list counts.
    EXPECT_FALSE(IsCycleDue(settings, Monday(12, 0, 0), Monday(8, 0, 30), dialUp));
}

// ---------------------------------------------------------------- waiting time

struct WaitCase {
    const char* name;
    int mode;
    int waitMinutes;
    std::time_t now;
    bool due;
};

class ScheduleWaitingTime : public ScheduleTest, public ::testing::WithParamInterface<WaitCase> {};

// The last cycle ended at 10:00:30.
TEST_P(ScheduleWaitingTime, CountsWholeMinutesSinceTheEndOfTheLastCycle) {
    settings.Schedule_Mode = GetParam().mode;
    settings.Schedule_Waittime = GetParam().waitMinutes;
    EXPECT_EQ(IsCycleDue(settings, GetParam().now, Monday(10, 0, 30), dialUp), GetParam().due);
}

// 10:10:00 is only 9 min 30 s after 10:00:30 and 10:10:29 is one second short, so neither is due,
// while 10:10:30 is. A zero wait is due at once, and modes 2 and -1 never fire on time alone.
INSTANTIATE_TEST_SUITE_P(
    All, ScheduleWaitingTime,
    ::testing::Values(WaitCase{"one_second_short", 0, 10, Monday(10, 10, 29), false},
                      WaitCase{"exactly_ten_minutes", 0, 10, Monday(10, 10, 30), true},
                      WaitCase{"long_after", 0, 10, Monday(15, 0, 0), true},
                      WaitCase{"nine_minutes_59", 0, 10, Monday(10, 10, 0), false},
                      WaitCase{"zero_wait", 0, 0, Monday(10, 0, 30), true},
                      WaitCase{"mode_2_is_neither", 2, 10, Monday(15, 0, 0), false},
                      WaitCase{"mode_minus_1_is_neither", -1, 0, Monday(15, 0, 0), false}),
    [](const auto& info) { return std::string(info.param.name); });

// Traced: the first cycle is due at 10:10:00, ten minutes after start-up, and ends at 10:10:30;
// the next starts at 10:20:30 and ends at 10:21:00; the third starts at 10:31:00, and a fourth
// would fall past 10:35.
TEST_F(ScheduleTest, TenMinuteWaitStartsCyclesTenMinutesAfterEachEnd) {
    settings.Schedule_Mode = 0;
    settings.Schedule_Waittime = 10;
    const auto starts = RunLoop(settings, dialUp, Monday(10, 0, 0), Monday(10, 35, 0), 30, [] {});
    EXPECT_EQ(starts, (std::vector<std::time_t>{Monday(10, 10, 0), Monday(10, 20, 30), Monday(10, 31, 0)}));
}

// ---------------------------------------------------------------- dial-up

TEST_F(ScheduleTest, AnotherLineUpStartsACycleAfterTheMinimumAndTheCycleDoesNotDial) {
    // With Office active and a five-minute minimum, the first cycle starts at 09:05:00. It ends at
    // 09:05:20, and the next starts five minutes after that end. Dial uses the existing line, so
    // nothing is dialled or hung up.
    settings.Schedule_Mode = 2;
    settings.Use_Dialup = true;
    settings.DU_Connection = "Provider";
    settings.DU_triger_when_any_active = true;
    settings.DU_min_triger_when_active = 5;
    nmcli.Set("active", "Office:vpn\n");

    int cycles = 0;
    const auto starts = RunLoop(settings, dialUp, Monday(9, 0, 0), Monday(9, 12, 0), 20, [&] {
        const DialUp::DialResult dial = dialUp.Dial(settings);
        EXPECT_TRUE(dial.connected);
        EXPECT_FALSE(dial.dialledHere);
        dialUp.HangUp(settings);
        ++cycles;
    });
    EXPECT_EQ(starts, (std::vector<std::time_t>{Monday(9, 5, 0), Monday(9, 10, 20)}));
    EXPECT_TRUE(nmcli.Calls("up").empty());
    EXPECT_TRUE(nmcli.Calls("down").empty());
    // Before the minimum has passed nobody asks NetworkManager once a second.
    EXPECT_LT(nmcli.Calls("show").size(), 10u);
}

// Without Use_Dialup the connection trigger is ignored and nmcli is not even called.
TEST_F(ScheduleTest, NoConnectionTriggerWithoutUseDialup) {
    settings.Schedule_Mode = 2;
    settings.DU_triger_when_any_active = true;
    nmcli.Set("active", "Office:vpn\n");
    EXPECT_FALSE(IsCycleDue(settings, Monday(12, 0, 0), Monday(9, 0, 0), dialUp));
    EXPECT_TRUE(nmcli.Calls().empty());
}

// Each failed dial still counts as a cycle: starts at 10:10:00, 10:21:00 and 10:32:00 (ten minutes
// after each 60-second cycle ends), one up call and one DialUpFailed line each, and no retry in
// between.
TEST_F(ScheduleTest, FailedDialsAreRetriedOnlyAtTheNextDueTime) {
    settings.Schedule_Mode = 0;
    settings.Schedule_Waittime = 10;
    settings.Use_Dialup = true;
    settings.DU_Connection = "Provider";
    settings.DU_Password = "pw";
    nmcli.Set("up-fails", "");

    int downloads = 0;
    const auto starts = RunLoop(settings, dialUp, Monday(10, 0, 0), Monday(10, 35, 0), 60, [&] {
        if (!dialUp.Dial(settings).connected) return;  // the cycle ends without downloading
        ++downloads;
        dialUp.HangUp(settings);
    });
    EXPECT_EQ(starts, (std::vector<std::time_t>{Monday(10, 10, 0), Monday(10, 21, 0), Monday(10, 32, 0)}));
    EXPECT_EQ(downloads, 0);
    EXPECT_EQ(nmcli.Calls("up").size(), 3u);
    EXPECT_EQ(lines, std::vector<std::string>(3, CatalogueText(Text::DialUpFailed)));
}

// Five minutes without nmcli start no connection-triggered cycle, and the missing component is
// reported as a warning.
TEST_F(ScheduleTest, WithoutNmcliConnectionTriggeredCyclesNeverHappen) {
    settings.Schedule_Mode = 2;
    settings.Use_Dialup = true;
    settings.DU_Connection = "Provider";
    settings.DU_triger_when_active = settings.DU_triger_when_any_active = true;
    settings.Enable_Eventlog = true;
    nmcli.Set("active", "Provider:gsm\n");
    nmcli.RemoveFromPath();

    const auto starts = RunLoop(settings, dialUp, Monday(10, 0, 0), Monday(10, 5, 0), 0, [] {});
    EXPECT_TRUE(starts.empty());
    EXPECT_NE(EventsText().find("Warning: " + CatalogueText(Text::DialUpComponentMissing) + "\n"), std::string::npos) << EventsText();
}

}  // namespace
}  // namespace korvex
