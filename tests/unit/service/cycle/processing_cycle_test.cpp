// The processing cycle's own decisions, without servers: which account is due
// in which cycle, which downloaded-UID records survive, the cycle counter.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "log/Catalogue.h"
#include "message/queue/cUID_Downloaded.h"
#include "net/fetch/DownloadEntry.h"
#include "service/cycle/ProcessingCycle.h"
#include "support/CycleTestSupport.h"

namespace korvex {
namespace {

using ::testing::HasSubstr;

// A schedule divisor, a cycle counter, and whether the account is due.
struct DueCase {
    uint32_t divisor;
    uint32_t counter;
    bool due;
};

class AccountDue : public ::testing::TestWithParam<DueCase> {};

// An account is due when its divisor divides the counter, with 0 treated as 1. For example, 10000
// % 3 is 1, so that row is not due. Counter 0 is due for every divisor, and a divisor above the
// counter is not due unless the counter is 0.
TEST_P(AccountDue, WhenTheDivisorDividesTheCycleCounter) {
    POP3_IMAP_Properties account;
    account.Schedule_delay = GetParam().divisor;
    EXPECT_EQ(AccountDueInCycle(account, GetParam().counter), GetParam().due)
        << "divisor " << GetParam().divisor << " counter " << GetParam().counter;
}

INSTANTIATE_TEST_SUITE_P(Table, AccountDue,
                         ::testing::Values(DueCase{1, 0, true}, DueCase{1, 7, true},
                                           DueCase{0, 7, true},  // below 1 counts as 1
                                           DueCase{3, 0, true}, DueCase{3, 1, false}, DueCase{3, 2, false},
                                           DueCase{3, 3, true}, DueCase{3, 6, true}, DueCase{3, 10000, false},
                                           DueCase{2, 10000, true}, DueCase{10001, 10000, false}));

// A fixed clock, so every record's age is exact.
constexpr std::time_t kNow = 1765000000;
constexpr const char* kServer = "pop.provider.example";

struct AgeCase {
    const char* name;
    uint32_t mode;      // the account's Leave_Mail_on_Host
    uint32_t days;      // the account's Leave_Mail_on_Host_days
    const char* user;   // the user of the record; the account's user is "anna"
    long long age;      // whole days since the record was stored
    bool removed;
    bool kept;
};

class UidAging : public ::testing::TestWithParam<AgeCase> {};

// The second account, zoe, has a fresh record that must always survive and stay last. The record
// under test is dated its age in days plus one hour before kNow.
TEST_P(UidAging, KeepsARecordOnlyWhileItsAccountNeedsIt) {
    const AgeCase& c = GetParam();
    POP3_IMAP_Properties account;
    account.Server = kServer;
    account.Username = "anna";
    account.Leave_Mail_on_Host = c.mode;
    account.Leave_Mail_on_Host_days = c.days;
    POP3_IMAP_Properties other = account;
    other.Username = "zoe";
    other.Leave_Mail_on_Host = 1;
    // an hour more than the whole days: the age is counted in whole days
    std::vector<cUID_Downloaded> uids = {
        {UidKey(kServer, c.user, "17"), kNow - c.age * 86400 - 3600, c.removed},
        {UidKey(kServer, "zoe", "1"), kNow, false},
    };

    // Records are removed from the vector in place.
    AgeDownloadedUids(uids, {account, other}, kNow);

    ASSERT_EQ(uids.size(), c.kept ? 2u : 1u);
    EXPECT_EQ(uids.back().uid, UidKey(kServer, "zoe", "1")) << "other records stay";
    if (c.kept) {
        EXPECT_EQ(uids.front().uid, UidKey(kServer, c.user, "17"));
    }
}

// Mode 1 keeps a record up to 2000 days and drops it at 2001. The removed flag drops it at any
// age. Mode 0 keeps it for 2 days. Mode 2 with 5 days keeps it up to day 7 and drops it at day 8.
// A record whose user has no account is dropped, and "annabel" does not match the account "anna".
INSTANTIATE_TEST_SUITE_P(
    Table, UidAging,
    ::testing::Values(AgeCase{"LeaveForeverYoung", 1, 0, "anna", 100, false, true},
                      AgeCase{"LeaveForever2000Days", 1, 0, "anna", 2000, false, true},
                      AgeCase{"LeaveForever2001Days", 1, 0, "anna", 2001, false, false},
                      AgeCase{"MarkedRemoved", 1, 0, "anna", 0, true, false},
                      AgeCase{"DeleteModeTwoDays", 0, 0, "anna", 2, false, true},
                      AgeCase{"DeleteModeThreeDays", 0, 0, "anna", 3, false, false},
                      AgeCase{"DaysModeNPlusTwo", 2, 5, "anna", 7, false, true},
                      AgeCase{"DaysModeNPlusThree", 2, 5, "anna", 8, false, false},
                      AgeCase{"AccountGone", 1, 0, "ben", 0, false, false},
                      AgeCase{"UserNameOnlyAPrefix", 1, 0, "annabel", 0, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

// No servers: no accounts and an empty queue, so the cycle touches nothing
// but the program folder.
class CycleCounter : public ::testing::Test {
protected:
    void SetUp() override {
        bench.UseLocalServer("127.0.0.1", 1);
        ASSERT_TRUE(bench.Start());
    }
    test::CycleBench bench;
};

// After start-up the counter is 10000, so the first cycle wraps it to 0. Each cycle adds 1, and a
// step past 10000 returns it to 0. Each finished cycle clears cycleRunning.
TEST_F(CycleCounter, TheFirstCycleCountsZeroAndTheCounterWrapsAbove10000) {
    CKorvexSrvApp& app = *bench.app;
    ProcessingCycle(app, 0);
    EXPECT_EQ(app.cycleCounter, 0u);
    app.cycleCounter = 9999;
    ProcessingCycle(app, 0);
    EXPECT_EQ(app.cycleCounter, 10000u);
    ProcessingCycle(app, 0);
    EXPECT_EQ(app.cycleCounter, 0u);
    EXPECT_FALSE(app.cycleRunning);
}

// A cycle that finds cycleRunning already set changes neither the counter nor the flag, and writes
// nothing to the log.
TEST_F(CycleCounter, ACycleThatFindsOneRunningReturnsAtOnce) {
    CKorvexSrvApp& app = *bench.app;
    app.cycleRunning = true;
    const size_t mark = bench.LogSize();
    ProcessingCycle(app, 0);
    EXPECT_EQ(app.cycleCounter, 10000u);
    EXPECT_TRUE(app.cycleRunning) << "the running cycle clears it, not the refused one";
    EXPECT_EQ(bench.LogText(mark), "");
}

// Without accounts, the log shows the download failure followed by the no-host text, yet the cycle
// still logs its end and becomes idle.
TEST_F(CycleCounter, WithoutAccountsTheDownloadPhaseFailsAndTheCycleGoesOn) {
    const size_t mark = bench.LogSize();
    bench.Cycle(0);
    const std::string log = bench.LogText(mark);
    EXPECT_THAT(log, HasSubstr(CatalogueTemplate(Text::DownloadFailed) + CatalogueTemplate(Text::NoMailboxHost)));
    EXPECT_THAT(log, HasSubstr(CatalogueTemplate(Text::CycleFinished)));
    EXPECT_TRUE(bench.app->cycleIdle);
}

// Trigger runs no cycle before Start has succeeded. After Start, one Trigger runs a cycle and the
// counter becomes 0.
TEST(CycleTrigger, DoesNothingBeforeStartUpHasFinished) {
    test::CycleBench bench;
    bench.UseLocalServer("127.0.0.1", 1);
    bench.app->Trigger(0);
    EXPECT_EQ(bench.app->cycleCounter, 10000u) << "no cycle ran";
    EXPECT_FALSE(bench.app->cycleIdle);
    ASSERT_TRUE(bench.Start());
    bench.app->Trigger(0);
    EXPECT_EQ(bench.app->cycleCounter, 0u);
}

}  // namespace
}  // namespace korvex
