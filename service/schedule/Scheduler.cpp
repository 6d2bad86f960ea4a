/*
 * Decides from local time whether a processing cycle is due. It checks, in order, a weekly
 * schedule match, whole minutes elapsed against the waiting time, and the dial-up connection
 * trigger. Each helper converts time_t to a broken-down local time with localtime_r.
 */
#include "service/schedule/Scheduler.h"

#include "service/schedule/DialUp.h"

namespace korvex {
namespace {

std::tm localTime(std::time_t when) {
    std::tm local{};
    localtime_r(&when, &local);
    return local;
}

// Schedule entries count the week from Monday; tm_wday counts from Sunday.
unsigned scheduleWeekday(const std::tm& local) { return static_cast<unsigned>((local.tm_wday + 6) % 7); }

bool sameLocalMinute(std::time_t a, std::time_t b) {
    const std::tm x = localTime(a);
    const std::tm y = localTime(b);
    // Year plus day of year pins the date, so 10:15:05 and 10:15:59 on one day match, but 10:15 on
    // two days does not.
    return x.tm_year == y.tm_year && x.tm_yday == y.tm_yday && x.tm_hour == y.tm_hour && x.tm_min == y.tm_min;
}

}  // namespace

bool ScheduleMatches(const std::vector<Scheduletime>& entries, std::time_t when) {
    const std::tm local = localTime(when);
    // Sunday (tm_wday 0) becomes 6 and Monday (1) becomes 0.
    const unsigned weekday = scheduleWeekday(local);
    for (const Scheduletime& entry : entries) {
        if (entry.Weekday == weekday && entry.Hour == static_cast<unsigned>(local.tm_hour) &&
            entry.Minute == static_cast<unsigned>(local.tm_min))
            return true;
    }
    return false;
}

std::int64_t WholeMinutesBetween(std::time_t since, std::time_t now) {
    // Division truncates toward zero: 119 seconds give 1, and minus 30 seconds give 0.
    return static_cast<std::int64_t>(now - since) / 60;
}

bool IsCycleDue(const ScheduleSettings& settings, std::time_t now, std::time_t lastCycleTime, DialUp& dialUp) {
    // Without the same-minute check, a cycle ending inside its matching minute would start another
    // at once.
    if (settings.Schedule_Mode == 1 && ScheduleMatches(settings.Schedule, now) && !sameLocalMinute(now, lastCycleTime))
        return true;
    const std::int64_t minutes = WholeMinutesBetween(lastCycleTime, now);
    if (settings.Schedule_Mode == 0 && minutes >= settings.Schedule_Waittime) return true;
    // The && order runs ConnectionTrigger, and with it nmcli, only with Use_Dialup set and after
    // the minimum minutes have passed.
    return settings.Use_Dialup && minutes >= settings.DU_min_triger_when_active && dialUp.ConnectionTrigger(settings);
}

}  // namespace korvex
