// DNS blacklists on answers made here: which zones are used, which addresses
// are asked, in which order the first listing is found, and how few
// questions that takes.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "filter/spam/DnsblChecker.h"
#include "support/message_TestFolder.h"

namespace korvex {
namespace {

// Names in `listed` have an A record, names under a `silent` zone time out.
class FakeBlacklists : public NameService {
public:
    // Full question names, the reversed address then "." and the zone, that are answered Found.
    std::set<std::string> listed;
    std::set<std::string> silentZones;
    // Every name asked, in order, across all batches; mutable because HaveAddressRecords is const.
    mutable std::vector<std::string> asked;
    // Counts calls to HaveAddressRecords, so tests can tell a prefetched answer from a new
    // question.
    mutable int batches = 0;

    std::vector<DnsVerdict> HaveAddressRecords(const std::vector<std::string>& names,
                                               std::chrono::milliseconds) const override {
        ++batches;
        std::vector<DnsVerdict> verdicts;
        for (const auto& name : names) {
            asked.push_back(name);
            bool silent = false;
            // A silent zone wins over listed: such a name times out even if it is in listed.
            for (const auto& zone : silentZones) silent = silent || name.ends_with("." + zone);
            verdicts.push_back(silent                  ? DnsVerdict::TimedOut
                               : listed.contains(name) ? DnsVerdict::Found
                                                       : DnsVerdict::NotFound);
        }
        return verdicts;
    }
};

TEST(Dnsbl, ZonesAnsweringForAPrivateAddressAreDroppedWithALogLine) {
    FakeBlacklists dns;
    dns.listed = {"1.1.168.192.broken.test"};
    DnsblChecker checker({"bl.test", "broken.test", " ", "other.test"}, dns);
    checker.TestZones();
    EXPECT_EQ(checker.ActiveZones(), (std::vector<std::string>{"bl.test", "other.test"}));
    EXPECT_TRUE(test::LoggedRecently("Blacklist broken.test konnte nicht getestet werden und wird nicht benutzt."));
}

TEST(Dnsbl, PrivateAddressesAreSkippedAndOnlyTwentyFiveCount) {
    std::vector<std::string> ips = {"192.168.1.5", "127.0.0.1", "0.0.0.0", "10.1.2.3"};
    for (int i = 1; i <= 30; ++i) ips.push_back("20.0.1." + std::to_string(i));
    ips.insert(ips.begin() + 5, "20.0.0.0");  // contains "0.0.0.0": skipped like the others
    const auto used = AddressesToLookUp(ips);
    ASSERT_EQ(used.size(), 25u);
    EXPECT_EQ(used.front(), "10.1.2.3");
    EXPECT_EQ(used.back(), "20.0.1.24");

    FakeBlacklists dns;
    dns.listed = {"1.1.168.192.bl.test", "1.0.0.127.bl.test"};
    DnsblChecker checker({"bl.test"}, dns);
    // Both addresses are private, so nothing is asked even though both names are listed.
    EXPECT_FALSE(checker.Check({"192.168.1.1", "127.0.0.1"})) << "private addresses are never listed";
    EXPECT_TRUE(dns.asked.empty());
}

TEST(Dnsbl, FirstListingInAddressThenZoneOrder) {
    FakeBlacklists dns;
    dns.listed = {"4.3.2.1.two.test", "8.7.6.5.one.test", "8.7.6.5.two.test"};
    DnsblChecker checker({"one.test", "two.test"}, dns);
    const auto listing = checker.Check({"9.9.9.9", "1.2.3.4", "5.6.7.8"});
    ASSERT_TRUE(listing);
    EXPECT_EQ(listing->address, "1.2.3.4");
    EXPECT_EQ(listing->zone, "two.test");
    EXPECT_EQ(ReversedAddress("1.2.3.4"), "4.3.2.1");
}

TEST(Dnsbl, PrefetchAsksEachNameOnceInOneBatch) {
    FakeBlacklists dns;
    dns.listed = {"1.0.0.10.bl.test"};
    DnsblChecker checker({"bl.test", "x.test", "y.test"}, dns);
    // 1,000 messages from two distinct addresses
    std::vector<std::vector<std::string>> lists(1000, {"10.0.0.1", "10.0.0.2"});
    checker.Prefetch(lists);
    EXPECT_EQ(dns.batches, 1);
    // The 2000 addresses hold only two distinct ones, which across three zones make 6 names in one
    // batch.
    EXPECT_EQ(checker.QuestionsAsked(), 6u) << "2 addresses x 3 zones";
    for (const auto& addresses : lists) ASSERT_TRUE(checker.Check(addresses));
    EXPECT_EQ(dns.batches, 1) << "every answer came from the prefetch";
}

TEST(Dnsbl, ASilentZoneIsLeftOutForTheRestOfTheRunWithOneLine) {
    FakeBlacklists dns;
    dns.silentZones = {"slow.test"};
    dns.listed = {"3.0.0.10.bl.test"};
    DnsblChecker checker({"slow.test", "bl.test"}, dns);
    EXPECT_FALSE(checker.Check({"10.0.0.1"}));
    EXPECT_EQ(checker.ActiveZones(), (std::vector<std::string>{"bl.test"}));
    const size_t before = dns.asked.size();
    EXPECT_TRUE(checker.Check({"10.0.0.3"}));
    // The second check asks only 3.0.0.10.bl.test, which is listed.
    EXPECT_EQ(dns.asked.size(), before + 1) << "slow.test is not asked again";
}

}  // namespace
}  // namespace korvex
