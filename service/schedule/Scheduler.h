#pragma once
// When a processing cycle is due: the weekly schedule list, the waiting time
// between cycles, and an active dial-up line. The trigger-now flag is the
// outer loop's own. Every decision takes the current time as an argument, so
// callers (and tests) bring their own clock.
#include <cstdint>
#include <ctime>
#include <vector>

#include "config/model/ListRecords.h"
#include "service/schedule/ScheduleSettings.h"

namespace korvex {

class DialUp;

// True when an entry has the weekday (0 Monday .. 6 Sunday), hour and minute
// of `when` in local time; entries are tried in list order.
bool ScheduleMatches(const std::vector<Scheduletime>& entries, std::time_t when);

// Whole minutes from `since` to `now`, cut toward zero (negative when the
// clock went back).
std::int64_t WholeMinutesBetween(std::time_t since, std::time_t now);

// Decides once a second, while no cycle runs, whether one is due now. In order:
//  1. Schedule_Mode 1: the schedule matches `now` and the last cycle did not
//     end in the same local minute (one cycle per matching minute);
//  2. Schedule_Mode 0: at least Schedule_Waittime whole minutes since
//     lastCycleTime (the end of the last cycle, or the start-up time);
//  3. Use_Dialup: at least DU_min_triger_when_active whole minutes since
//     lastCycleTime and dialUp's connection trigger fires. nmcli is run only
//     when the minutes have passed.
bool IsCycleDue(const ScheduleSettings& settings, std::time_t now, std::time_t lastCycleTime, DialUp& dialUp);

}  // namespace korvex
