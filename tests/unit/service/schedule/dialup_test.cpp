/*
 * Tests the nmcli-backed dial-up helper by putting a FakeNmcli program on PATH, steering it
 * through named keys ("connections", "active", "up-fails", "down-fails", "show-fails") and reading
 * back its recorded calls and the files it writes while running, such as "passwd-path" and
 * "passwd-mode". ParseTerseOutput is checked first on its own. The DialUpTest fixture then builds
 * an EventLog in the nmcli folder and a DialUp whose line callback collects every message into
 * `lines`, so each test can compare log lines, the event file and the calls together. Each cycle
 * calls Dial before HangUp, and in the tests HangUp only takes a line down when that cycle's Dial
 * brought it up.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "log/Catalogue.h"
#include "log/EventLog.h"
#include "service/schedule/DialNmcli.h"
#include "service/schedule/DialPasswordFile.h"
#include "service/schedule/DialUp.h"
#include "support/FakeNmcli.h"

namespace korvex {
namespace {

using Args = std::vector<std::string>;

// ---------------------------------------------------------------- terse output

struct TerseCase {
    // Used by the name generator below as the test-case suffix, so it must contain only letters,
    // digits and underscores.
    const char* name;
    const char* output;
    // Expected fields for each non-empty line, in order, after the backslash escapes are undone.
    std::vector<std::vector<std::string>> records;
};

class NmcliTerseOutput : public ::testing::TestWithParam<TerseCase> {};

// Compares the whole record vector, so the number of records, the number of fields and their order
// all matter.
TEST_P(NmcliTerseOutput, SplitsFieldsAndUndoesTheEscapes) {
    EXPECT_EQ(ParseTerseOutput(GetParam().output), GetParam().records);
}

// The cases fix the escape rules: "\:" is a literal colon and "\\" a literal backslash, so the C++
// text "a\\\\:gsm" (raw a\\:gsm) splits after the escaped backslash into "a\" and "gsm". A missing
// final newline still ends a record, blank lines give no record, and a line ending at the
// separator gives an empty field.
INSTANTIATE_TEST_SUITE_P(
    All, NmcliTerseOutput,
    ::testing::Values(
        TerseCase{"plain", "Provider:gsm\nOffice:vpn\n", {{"Provider", "gsm"}, {"Office", "vpn"}}},
        TerseCase{"colon_in_name", "VPN\\: HQ:vpn\n", {{"VPN: HQ", "vpn"}}},
        TerseCase{"backslash_in_name", "a\\\\b:gsm\n", {{"a\\b", "gsm"}}},
        TerseCase{"escaped_backslash_before_separator", "a\\\\:gsm\n", {{"a\\", "gsm"}}},
        TerseCase{"no_final_newline", "lo:loopback", {{"lo", "loopback"}}},
        TerseCase{"empty_field", "Provider:\n", {{"Provider", ""}}},
        TerseCase{"empty_lines", "\n\nProvider:gsm\n\n", {{"Provider", "gsm"}}},
        TerseCase{"nothing", "", {}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- dial, hang up

constexpr const char* kProfiles =
    "Provider:gsm\n"
    "Office:vpn\n"
    "Wired connection 1:802-3-ethernet\n"
    "lo:loopback\n";
// ':' and '\' must reach nmcli verbatim; the passwd-file splits at the first ':'.
constexpr const char* kPassword = "s3cr:et\\pw";

// Defaults describe a dial-up cycle on profile "Provider" with username, password and event log;
// tests change single fields before calling Dial. Member order matters: nmcli is declared first so
// its folder exists before events and dialUp are built from it.
class DialUpTest : public ::testing::Test {
protected:
    DialUpTest() {
        // The list holds ethernet and loopback profiles too, so tests can show that only dial-up
        // types such as gsm and vpn count.
        nmcli.Set("connections", kProfiles);
        settings.Use_Dialup = true;
        settings.DU_Connection = "Provider";
        settings.DU_Username = "user";
        settings.DU_Password = kPassword;
        settings.Enable_Eventlog = true;
    }

    // The EventLog is given a socket path that names nothing, and the tests read its events back
    // from this file in the nmcli folder.
    std::string EventsText() const { return test::ReadFileText(nmcli.folder() / "KorvexSrvEvents.log"); }
    bool LogHas(const std::string& text) const {
        return std::find(lines.begin(), lines.end(), text) != lines.end();
    }
    // Every recorded nmcli invocation as text; used in failure messages and to prove that no
    // password reached any command line.
    std::string AllCallsText() const { return test::ReadFileText(nmcli.folder() / "state" / "calls"); }

    test::FakeNmcli nmcli;
    EventLog events{nmcli.folder().str(), (nmcli.folder() / "no-such-socket").string()};
    std::vector<std::string> lines;
    // Each line DialUp reports is appended to `lines`; capturing this works because lines is
    // constructed before dialUp.
    DialUp dialUp{events, [this](const std::string& line) { lines.push_back(line); }};
    ScheduleSettings settings;
};

TEST_F(DialUpTest, DialsTheProfileWithThePasswordInAPrivateFileAndHangsUp) {
    // Dial must bring Provider up itself, since neither active entry has a dial-up type.
    nmcli.Set("active", "Wired connection 1:802-3-ethernet\nlo:loopback\n");  // the LAN is no dial-up line

    const DialUp::DialResult result = dialUp.Dial(settings);
    EXPECT_TRUE(result.connected);
    EXPECT_TRUE(result.dialledHere);
    EXPECT_TRUE(dialUp.DialledHere());

    const auto ups = nmcli.Calls("up");
    ASSERT_EQ(ups.size(), 1u) << AllCallsText();
    // The stored path ends with a newline; dropping the last character gives the exact path handed
    // to nmcli.
    const std::string passwdPath = nmcli.Get("passwd-path").substr(0, nmcli.Get("passwd-path").size() - 1);
    EXPECT_EQ(ups[0], (Args{"--wait", "60", "connection", "up", "id", "Provider", "passwd-file", passwdPath}));
    // Modes are recorded as octal text while nmcli runs: owner-only read/write for the file and
    // owner-only access for its folder.
    EXPECT_EQ(nmcli.Get("passwd-mode"), "600\n");
    EXPECT_EQ(nmcli.Get("passwd-folder-mode"), "700\n");
    std::string expected;
    // Expected file content: one "key:password" line for every entry of kSecretKeys, in that
    // order.
    for (std::string_view key : DialPasswordFile::kSecretKeys) expected += std::string(key) + ":" + kPassword + "\n";
    EXPECT_EQ(nmcli.Get("passwd-seen"), expected);
    // The password file and its private folder are both gone by the time Dial returns, on success
    // as well as on failure.
    EXPECT_FALSE(std::filesystem::exists(passwdPath)) << "passwd-file left behind";
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(passwdPath).parent_path()));
    EXPECT_EQ(AllCallsText().find("s3cr"), std::string::npos) << "password on a command line";

    // This cycle dialled, so HangUp takes Provider down by name and clears DialledHere, while the
    // LAN entries stay active.
    dialUp.HangUp(settings);
    EXPECT_EQ(nmcli.Calls("down"), (std::vector<Args>{{"connection", "down", "id", "Provider"}}));
    EXPECT_EQ(nmcli.Get("active"), "Wired connection 1:802-3-ethernet\nlo:loopback\n");
    EXPECT_FALSE(dialUp.DialledHere());
    EXPECT_TRUE(lines.empty());
    EXPECT_EQ(EventsText(), "");
}

// With an empty password no passwd-file argument is added at all.
TEST_F(DialUpTest, WithoutAPasswordTheProfilesOwnSecretsAreUsed) {
    settings.DU_Password.clear();
    EXPECT_TRUE(dialUp.Dial(settings).dialledHere);
    EXPECT_EQ(nmcli.Calls("up"), (std::vector<Args>{{"--wait", "60", "connection", "up", "id", "Provider"}}));
}

// Whatever dial-up line is up serves the cycle, and the cycle leaves it alone.
struct ActiveLineCase {
    const char* name;
    // Contents of the "active" list while Dial runs.
    const char* active;
};

class DialUpWithALineUp : public DialUpTest, public ::testing::WithParamInterface<ActiveLineCase> {};

// Any active dial-up line counts as connected, be it another profile or the configured one in any
// letter case; Dial then reports dialledHere false, and HangUp issues no down call.
TEST_P(DialUpWithALineUp, DoesNotDialAndDoesNotHangUp) {
    nmcli.Set("active", GetParam().active);
    const DialUp::DialResult result = dialUp.Dial(settings);
    EXPECT_TRUE(result.connected);
    EXPECT_FALSE(result.dialledHere);
    dialUp.HangUp(settings);
    EXPECT_TRUE(nmcli.Calls("up").empty()) << AllCallsText();
    EXPECT_TRUE(nmcli.Calls("down").empty()) << AllCallsText();
    EXPECT_EQ(nmcli.Get("active"), GetParam().active);
    EXPECT_TRUE(lines.empty());
}

INSTANTIATE_TEST_SUITE_P(All, DialUpWithALineUp,
                         ::testing::Values(ActiveLineCase{"another_vpn", "Office:vpn\n"},
                                           ActiveLineCase{"the_profile_itself", "Provider:gsm\n"},
                                           ActiveLineCase{"the_profile_in_other_case", "PROVIDER:gsm\n"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The flag only suppresses the down call. The next cycle finds Provider already active, dials
// nothing, and its HangUp has nothing of its own to take down even once the flag is off.
TEST_F(DialUpTest, NoDisconnectLeavesTheLineUpAndTheNextCycleUsesIt) {
    settings.DU_no_disconnect = true;
    EXPECT_TRUE(dialUp.Dial(settings).dialledHere);
    dialUp.HangUp(settings);
    EXPECT_TRUE(nmcli.Calls("down").empty());
    EXPECT_EQ(nmcli.Get("active"), "Provider:gsm\n");

    const DialUp::DialResult next = dialUp.Dial(settings);
    EXPECT_TRUE(next.connected);
    EXPECT_FALSE(next.dialledHere);
    EXPECT_EQ(nmcli.Calls("up").size(), 1u);
    settings.DU_no_disconnect = false;  // even without the flag, the next cycle did not dial: no hang-up
    dialUp.HangUp(settings);
    EXPECT_TRUE(nmcli.Calls("down").empty());
}

// Parameters for a failing "connection up": an empty up-fails makes nmcli refuse outright,
// "half-up" leaves the profile partly up so DialUp has to take it down again.
struct DialFailureCase {
    const char* name;
    const char* upFails;     // content of "up-fails"
    bool eventlog;
    bool takenDown;          // a half-made line is taken down again
};

class DialUpFailure : public DialUpTest, public ::testing::WithParamInterface<DialFailureCase> {};

// Whatever the failure, Dial reports neither connected nor dialled, sends the DialUpFailed text
// once to the callback, repeats it as a warning only when the event log is on, and removes the
// password file.
TEST_P(DialUpFailure, LogsString32AndLeavesNoLineAndNoPasswordFile) {
    nmcli.Set("up-fails", GetParam().upFails);
    settings.Enable_Eventlog = GetParam().eventlog;

    const DialUp::DialResult result = dialUp.Dial(settings);
    EXPECT_FALSE(result.connected);
    EXPECT_FALSE(result.dialledHere);
    EXPECT_FALSE(dialUp.DialledHere());
    EXPECT_EQ(lines, (std::vector<std::string>{CatalogueText(Text::DialUpFailed)}));
    if (GetParam().eventlog)
        EXPECT_NE(EventsText().find("Warning: " + CatalogueText(Text::DialUpFailed) + "\n"), std::string::npos) << EventsText();
    else
        EXPECT_EQ(EventsText(), "");
    EXPECT_EQ(nmcli.Calls("down").size(), GetParam().takenDown ? 1u : 0u) << AllCallsText();
    // The active list ends empty in every case, so a half-made line is gone after its down call.
    EXPECT_EQ(nmcli.Get("active"), "");
    const std::string passwdPath = nmcli.Get("passwd-path");
    // A non-empty passwd-path proves the file was written before the failure; the next check
    // proves it was deleted afterwards.
    ASSERT_FALSE(passwdPath.empty());
    EXPECT_FALSE(std::filesystem::exists(passwdPath.substr(0, passwdPath.size() - 1)));

    dialUp.HangUp(settings);  // the end of the failed cycle hangs up nothing
    EXPECT_EQ(nmcli.Calls("down").size(), GetParam().takenDown ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(All, DialUpFailure,
                         ::testing::Values(DialFailureCase{"refused", "", true, false},
                                           DialFailureCase{"refused_no_eventlog", "", false, false},
                                           DialFailureCase{"half_up", "half-up", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The line break would add a second "key:value" line to the password file, so Dial refuses before
// any up call, and the logged line starts with the DialUpFailed text without echoing any of the
// password.
TEST_F(DialUpTest, APasswordWithALineBreakIsNeverHandedToNmcli) {
    settings.DU_Password = "first\ngsm.password:other";
    EXPECT_FALSE(dialUp.Dial(settings).connected);
    EXPECT_TRUE(nmcli.Calls("up").empty());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind(CatalogueText(Text::DialUpFailed), 0), 0u) << lines[0];
    EXPECT_EQ(lines[0].find("other"), std::string::npos) << "password text in the log";
}

// A failed down call is logged and warned about, yet DialledHere is cleared all the same.
TEST_F(DialUpTest, HangUpFailureLogsString47AndWarns) {
    ASSERT_TRUE(dialUp.Dial(settings).dialledHere);
    nmcli.Set("down-fails", "");
    dialUp.HangUp(settings);
    EXPECT_EQ(lines, (std::vector<std::string>{CatalogueText(Text::HangUpFailed)}));
    EXPECT_NE(EventsText().find("Warning: " + CatalogueText(Text::HangUpFailed) + "\n"), std::string::npos) << EventsText();
    EXPECT_FALSE(dialUp.DialledHere());
}

// With nmcli off PATH, the DialUpComponentMissing warning is written before the DialUpFailed
// warning, while the callback receives only the failure line.
TEST_F(DialUpTest, WithoutNmcliDialFailsWithStrings31And32) {
    nmcli.RemoveFromPath();
    EXPECT_FALSE(dialUp.Dial(settings).connected);
    EXPECT_EQ(lines, (std::vector<std::string>{CatalogueText(Text::DialUpFailed)}));
    const std::string text = EventsText();
    const size_t warning31 = text.find("Warning: " + CatalogueText(Text::DialUpComponentMissing) + "\n");
    const size_t warning32 = text.find("Warning: " + CatalogueText(Text::DialUpFailed) + "\n");
    EXPECT_NE(warning31, std::string::npos) << text;
    EXPECT_NE(warning32, std::string::npos) << text;
    EXPECT_LT(warning31, warning32);
}

// ---------------------------------------------------------------- connection trigger

struct TriggerCase {
    const char* name;
    const char* active;
    // Becomes DU_triger_when_active: fire when the configured profile is active.
    bool whenActive;
    // Becomes DU_triger_when_any_active: fire for any active dial-up profile.
    bool whenAnyActive;
    bool fires;
};

class DialUpConnectionTrigger : public DialUpTest, public ::testing::WithParamInterface<TriggerCase> {};

// Profile names compare without regard to case; ethernet and loopback lines never fire, and
// nothing fires when both flags are off.
TEST_P(DialUpConnectionTrigger, FiresForTheConfiguredOrAnyDialUpLine) {
    nmcli.Set("active", GetParam().active);
    settings.DU_triger_when_active = GetParam().whenActive;
    settings.DU_triger_when_any_active = GetParam().whenAnyActive;
    EXPECT_EQ(dialUp.ConnectionTrigger(settings), GetParam().fires);
}

INSTANTIATE_TEST_SUITE_P(
    All, DialUpConnectionTrigger,
    ::testing::Values(TriggerCase{"named_active", "Provider:gsm\n", true, false, true},
                      TriggerCase{"named_active_other_case", "provider:gsm\n", true, false, true},
                      TriggerCase{"other_line_named_wanted", "Office:vpn\n", true, false, false},
                      TriggerCase{"other_line_any_wanted", "Office:vpn\n", false, true, true},
                      TriggerCase{"named_line_any_wanted", "Provider:gsm\n", false, true, true},
                      TriggerCase{"only_the_lan", "Wired connection 1:802-3-ethernet\nlo:loopback\n", true, true,
                                  false},
                      TriggerCase{"nothing_active", "", true, true, false},
                      TriggerCase{"no_trigger_wanted", "Provider:gsm\nOffice:vpn\n", false, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

// When the active-connection query fails, the trigger stays false even though Provider would
// match.
TEST_F(DialUpTest, ConnectionTriggerIsFalseWhenNetworkManagerDoesNotAnswer) {
    nmcli.Set("active", "Provider:gsm\n");
    nmcli.Set("show-fails", "");
    settings.DU_triger_when_active = settings.DU_triger_when_any_active = true;
    EXPECT_FALSE(dialUp.ConnectionTrigger(settings));
}

// Five polls without nmcli write a single DialUpComponentMissing warning. Once nmcli is back and
// the trigger fires, a second removal counts as a new absence and is warned about again.
TEST_F(DialUpTest, WithoutNmcliTheTriggerNeverFiresAndWarnsOncePerAbsence) {
    settings.DU_triger_when_active = settings.DU_triger_when_any_active = true;
    nmcli.Set("active", "Provider:gsm\n");
    nmcli.RemoveFromPath();
    for (int second = 0; second < 5; ++second) EXPECT_FALSE(dialUp.ConnectionTrigger(settings));
    const std::string warning = "Warning: " + CatalogueText(Text::DialUpComponentMissing) + "\n";
    std::string text = EventsText();
    ASSERT_NE(text.find(warning), std::string::npos) << text;
    EXPECT_EQ(text.find(warning, text.find(warning) + 1), std::string::npos) << "warned every second:\n" << text;

    ::setenv("PATH", ((nmcli.folder() / "bin").string() + ":/usr/bin:/bin").c_str(), 1);
    // The nmcli bin folder is back on PATH, which ends the absence.
    EXPECT_TRUE(dialUp.ConnectionTrigger(settings));
    nmcli.RemoveFromPath();
    EXPECT_FALSE(dialUp.ConnectionTrigger(settings));
    text = EventsText();
    EXPECT_NE(text.find(warning, text.find(warning) + 1), std::string::npos) << "a new absence is reported again";
}

// With the event log off, neither the trigger nor Dial creates the event file, yet the dial
// failure still reaches the callback.
TEST_F(DialUpTest, WithoutNmcliAndWithoutEventlogNothingIsWritten) {
    settings.Enable_Eventlog = false;
    settings.DU_triger_when_any_active = true;
    nmcli.RemoveFromPath();
    EXPECT_FALSE(dialUp.ConnectionTrigger(settings));
    EXPECT_FALSE(dialUp.Dial(settings).connected);
    EXPECT_EQ(lines, (std::vector<std::string>{CatalogueText(Text::DialUpFailed)}));
    EXPECT_FALSE(std::filesystem::exists(nmcli.folder() / "KorvexSrvEvents.log"));
}

// ---------------------------------------------------------------- phone book

TEST_F(DialUpTest, PhoneBookListsTheDialUpProfilesOnly) {
    // "Office\: HQ" must come back unescaped; the ethernet profile is dropped while gsm, vpn and
    // pppoe stay, in listing order.
    nmcli.Set("connections", "Provider:gsm\nOffice\\: HQ:vpn\nWired connection 1:802-3-ethernet\nDSL:pppoe\n");
    EXPECT_EQ(dialUp.PhoneBookEntries(true), (std::vector<std::string>{"Provider", "Office: HQ", "DSL"}));
    // A single terse listing call asking only for the NAME and TYPE fields.
    EXPECT_EQ(nmcli.Calls("show"), (std::vector<Args>{{"-t", "-f", "NAME,TYPE", "connection", "show"}}));
}

// Without nmcli the phone book is empty, and here the missing component is an error event, not a
// warning.
TEST_F(DialUpTest, PhoneBookWithoutNmcliIsEmptyWithAnErrorEvent) {
    nmcli.RemoveFromPath();
    EXPECT_TRUE(dialUp.PhoneBookEntries(true).empty());
    EXPECT_NE(EventsText().find("Error: " + CatalogueText(Text::DialUpComponentMissing) + "\n"), std::string::npos) << EventsText();
}

}  // namespace
}  // namespace korvex
