#pragma once
// The dial-up line of a processing cycle, over NetworkManager: dial at the
// start of a cycle, hang up at its end, and the connection check that lets an
// active line start a cycle. nmcli is looked up on the PATH at every use.
//
// What maps to what: a phone-book entry is a connection profile of a dial-up
// type (modem, PPPoE, DSL, Bluetooth DUN, VPN, WireGuard; see DialNmcli.h);
// the connection handle is the name of the profile this cycle brought up.
// DU_Password reaches nmcli through a passwd-file (DialPasswordFile.h).
// DU_Username is not passed: NetworkManager takes only secrets at activation,
// the user name is part of the profile.
#include <functional>
#include <string>
#include <vector>

#include "log/EventLog.h"
#include "service/schedule/ScheduleSettings.h"

namespace korvex {

class DialUp {
public:
    using LineWriter = std::function<void(const std::string&)>;

    struct DialResult {
        bool connected = false;    // false: the cycle must end without downloading
        bool dialledHere = false;  // true: this cycle brought the line up and owns it
    };

    // events: where Warning and Error events go; logLine: where log lines go
    // (the service log when empty). Both must outlive this object.
    explicit DialUp(EventLog& events = Events(), LineWriter logLine = {});

    // The connection trigger: true when DU_triger_when_active is set and the
    // profile DU_Connection is active, or when DU_triger_when_any_active is set
    // and any dial-up connection is active. Runs nmcli once (a quick query)
    // unless neither flag is set. nmcli missing: false, and string 31 as a
    // Warning event (with Enable_Eventlog) once until nmcli is found again;
    // the check runs every second and would flood the event log otherwise.
    bool ConnectionTrigger(const ScheduleSettings& settings);

    // The first step of a cycle with Use_Dialup. When a dial-up connection is
    // already active nothing is dialled (connected, not dialledHere). Else
    // brings DU_Connection up and blocks until it is up or nmcli gives up
    // (60 seconds). Failure: Warning event string 32 (with Enable_Eventlog),
    // log line string 32, a half-made connection is taken down again; nmcli
    // missing adds the Warning event string 31 first.
    DialResult Dial(const ScheduleSettings& settings);

    // The last step of a cycle: takes the line down when this cycle dialled
    // it, Use_Dialup is set and DU_no_disconnect is clear. Does not wait for
    // the line to drop. Failure: log line string 47 and, with Enable_Eventlog,
    // the Warning event. Forgets the handle in every case.
    void HangUp(const ScheduleSettings& settings);

    // True between a Dial that brought the line up and the next HangUp.
    bool DialledHere() const { return !dialled_.empty(); }

    // The names of the dial-up profiles, for the settings model. nmcli
    // missing: empty, and string 31 as an Error event with enableEventlog;
    // nmcli failing: empty without a message.
    std::vector<std::string> PhoneBookEntries(bool enableEventlog);

private:
    DialResult failDial(const ScheduleSettings& settings, const std::string& nmcli, const std::string& reason);
    bool bringUp(const ScheduleSettings& settings, const std::string& nmcli);
    void logLine(const std::string& text) const;

    EventLog& events_;
    LineWriter logLine_;
    std::string dialled_;         // the profile this cycle brought up; empty when none
    bool missingWarned_ = false;  // string 31 already reported by the connection check
};

}  // namespace korvex
