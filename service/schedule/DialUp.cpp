#include "service/schedule/DialUp.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "log/Catalogue.h"
#include "log/LogWriter.h"
#include "base/ccException.h"
#include "service/schedule/DialNmcli.h"
#include "service/schedule/DialPasswordFile.h"
#include "base/RunProgram.h"

namespace korvex {
namespace {

// Bound on one dial; nmcli reports failure when the line is not up by then.
constexpr const char* kDialWaitSeconds = "60";

bool namedActive(const std::vector<DialConnection>& active, const std::string& name) {
    return !name.empty() && std::any_of(active.begin(), active.end(), [&](const DialConnection& c) {
               return SameConnectionName(c.name, name);
           });
}

// The configured profile counts as a dial-up line whatever its type: the
// operator chose it as one.
bool anyDialActive(const std::vector<DialConnection>& active, const std::string& configured) {
    return namedActive(active, configured) ||
           std::any_of(active.begin(), active.end(),
                       [](const DialConnection& c) { return IsDialConnectionType(c.type); });
}

}  // namespace

DialUp::DialUp(EventLog& events, LineWriter logLine) : events_(events), logLine_(std::move(logLine)) {}

void DialUp::logLine(const std::string& text) const {
    if (logLine_)
        logLine_(text);
    else
        LogLine(text);
}

bool DialUp::ConnectionTrigger(const ScheduleSettings& settings) {
    if (!settings.DU_triger_when_active && !settings.DU_triger_when_any_active) return false;
    const auto nmcli = FindNmcli();
    if (!nmcli) {
        if (!missingWarned_ && settings.Enable_Eventlog) {
            events_.Warning(CatalogueText(Text::DialUpComponentMissing));
            missingWarned_ = true;
        }
        return false;
    }
    missingWarned_ = false;
    const auto active = ListConnections(*nmcli, /*activeOnly=*/true);
    if (!active) return false;
    if (settings.DU_triger_when_active && namedActive(*active, settings.DU_Connection)) return true;
    return settings.DU_triger_when_any_active && anyDialActive(*active, settings.DU_Connection);
}

DialUp::DialResult DialUp::Dial(const ScheduleSettings& settings) {
    dialled_.clear();
    const auto nmcli = FindNmcli();
    if (!nmcli) {
        if (settings.Enable_Eventlog) events_.Warning(CatalogueText(Text::DialUpComponentMissing));
        return failDial(settings, "", "");
    }
    // A line someone else brought up (or one left up by DU_no_disconnect)
    // serves this cycle; it is not ours to hang up.
    const auto active = ListConnections(*nmcli, /*activeOnly=*/true);
    if (active && anyDialActive(*active, settings.DU_Connection)) return {true, false};
    try {
        if (!bringUp(settings, *nmcli)) return failDial(settings, *nmcli, "");
    } catch (const ccException& e) {
        return failDial(settings, *nmcli, e.Text());
    }
    dialled_ = settings.DU_Connection;
    return {true, true};
}

bool DialUp::bringUp(const ScheduleSettings& settings, const std::string& nmcli) {
    std::vector<std::string> argv = {nmcli, "--wait", kDialWaitSeconds, "connection", "up", "id", settings.DU_Connection};
    // Without a password the profile's stored secrets are used.
    std::optional<DialPasswordFile> passwords;
    if (!settings.DU_Password.empty()) {
        passwords.emplace(settings.DU_Password);
        argv.insert(argv.end(), {"passwd-file", passwords->path()});
    }
    // Output captured only to keep nmcli's progress text out of the journal.
    const bool upOk = RunProgram(argv, /*captureOutput=*/true).exitCode == 0;
    passwords.reset();
    if (!upOk) return false;
    // Reported up is not enough: the profile must be in the active list now.
    const auto active = ListConnections(nmcli, /*activeOnly=*/true);
    return active && namedActive(*active, settings.DU_Connection);
}

DialUp::DialResult DialUp::failDial(const ScheduleSettings& settings, const std::string& nmcli,
                                    const std::string& reason) {
    const std::string text = CatalogueText(Text::DialUpFailed);
    if (settings.Enable_Eventlog) events_.Warning(text);
    logLine(reason.empty() ? text : text + ": " + reason);
    // Nothing dial-up was active before this attempt, so an active profile of
    // that name now is the half-made line of this attempt.
    if (!nmcli.empty()) {
        const auto active = ListConnections(nmcli, /*activeOnly=*/true);
        if (active && namedActive(*active, settings.DU_Connection))
            RunProgram({nmcli, "connection", "down", "id", settings.DU_Connection}, /*captureOutput=*/true);
    }
    return {false, false};
}

void DialUp::HangUp(const ScheduleSettings& settings) {
    const std::string name = std::exchange(dialled_, std::string());
    if (name.empty() || !settings.Use_Dialup || settings.DU_no_disconnect) return;
    const auto nmcli = FindNmcli();
    if (nmcli && RunProgram({*nmcli, "connection", "down", "id", name}, /*captureOutput=*/true).exitCode == 0) return;
    const std::string text = CatalogueText(Text::HangUpFailed);
    logLine(text);
    if (settings.Enable_Eventlog) events_.Warning(text);
}

std::vector<std::string> DialUp::PhoneBookEntries(bool enableEventlog) {
    const auto nmcli = FindNmcli();
    if (!nmcli) {
        if (enableEventlog) events_.Error(CatalogueText(Text::DialUpComponentMissing));
        return {};
    }
    std::vector<std::string> names;
    if (const auto all = ListConnections(*nmcli, /*activeOnly=*/false)) {
        for (const DialConnection& c : *all)
            if (IsDialConnectionType(c.type)) names.push_back(c.name);
    }
    return names;
}

}  // namespace korvex
