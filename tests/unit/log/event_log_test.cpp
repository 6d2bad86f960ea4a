/*
 * With no syslog socket at the given path, EventLog appends events to KorvexSrvEvents.log in its
 * folder. Info, Warning and Error each write one line, with their own prefix placed after the time
 * stamp.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "log/EventLog.h"
#include "support/TempFolder.h"

namespace korvex {
namespace {

TEST(EventLog, WithoutASyslogSocketEventsGoToTheFallbackFile) {
    test::TempFolder folder;
    EventLog events(folder.str(), (folder / "no-such-socket").string());
    events.Info("Korvex Dienst gestartet");
    events.Warning("Achtung");
    events.Error("SetServiceStatus");
    const std::string text = test::ReadFileText(folder / "KorvexSrvEvents.log");
    // "%c" stamp, then the prefix with no separator, then the text
    EXPECT_NE(text.find("Info: Korvex Dienst gestartet\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Warning: Achtung\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Error: SetServiceStatus\n"), std::string::npos) << text;
    // Three calls give exactly three line feeds, so no call adds a blank line.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3);
}

}  // namespace
}  // namespace korvex
