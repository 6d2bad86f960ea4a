#pragma once
// The settings the schedule and the dial-up read, copied from the settings
// model at start-up and on every reload.
#include <cstdint>
#include <string>
#include <vector>

#include "config/model/ListRecords.h"

namespace korvex {

struct ScheduleSettings {
    int Schedule_Mode = 0;                 // 0 waiting time, 1 schedule list, else neither
    std::int64_t Schedule_Waittime = 0;    // minutes from the end of one cycle to the next
    std::vector<Scheduletime> Schedule;    // weekly start times, in list order
    bool Use_Dialup = false;
    std::string DU_Connection;             // NetworkManager connection profile name
    std::string DU_Username;               // the profile keeps its own user name (see DialUp.h)
    std::string DU_Password;               // clear text: never logged, never on a command line
    bool DU_no_disconnect = false;
    bool DU_triger_when_active = false;
    bool DU_triger_when_any_active = false;
    std::int64_t DU_min_triger_when_active = 0;  // minutes since the last cycle
    bool Enable_Eventlog = false;
};

}  // namespace korvex
