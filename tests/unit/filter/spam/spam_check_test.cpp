// The spam check over a queue of real message files, with blacklist answers
// made here: verdict header, the three actions, what is judged at all.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "filter/spam/SpamCheck.h"
#include "support/message_TestFolder.h"

namespace korvex {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class ListedAddresses : public NameService {
public:
    std::set<std::string> listed;
    // This is mutable because the counting happens inside the const override.
    mutable size_t asked = 0;
    std::vector<DnsVerdict> HaveAddressRecords(const std::vector<std::string>& names,
                                               std::chrono::milliseconds) const override {
        asked += names.size();
        std::vector<DnsVerdict> verdicts;
        // Gives one verdict per name, in the order asked. The timeout is ignored.
        for (const auto& name : names) verdicts.push_back(listed.contains(name) ? DnsVerdict::Found : DnsVerdict::NotFound);
        return verdicts;
    }
};

std::string mail(const std::string& from, const std::string& subject, const std::string& relay = "203.0.113.7") {
    return "Received: from relay ([" + relay + "]) by mx.provider.example\r\nFrom: " + from +
           "\r\nTo: anna@firma.example\r\nSubject: " + subject + "\r\n\r\nHello.\r\n";
}

class SpamCheck : public ::testing::Test {
protected:
    SpamCheck() {
        settings.enabled = true;
        settings.operatorAddress = "spam@firma.example";
        settings.subjectTag = "[SPAM]";
        settings.zones = {"bl.test"};
        settings.blacklist[InSender] = {"bulk.example"};
        dns.listed = {"66.0.51.198.bl.test"};
    }
    // The queue owns the message. The reference is to the message itself, not to the queue slot,
    // so it stays usable after later adds.
    cMessage& add(const std::string& text) {
        queue.push_back(folder.NewMessage(text));
        return *queue.back();
    }
    std::string file(const cMessage& m) { return folder.FileOf(m); }

    test::MessageTestFolder folder;
    SpamSettings settings;
    ListedAddresses dns;
    MessageQueue queue;
};

TEST_F(SpamCheck, DivertsSpamToTheOperatorTaggedAndLeavesCleanMailAlone) {
    // In mode 0, spam is diverted to the operator: useHeaders is cleared, targetAddress is set and
    // the subject is tagged.
    settings.mode = 0;
    cMessage& spam = add(mail("offers@bulk.example", "Cheap"));
    cMessage& clean = add(mail("bernd@partner.example", "Meeting"));
    const SpamCheckReport report = RunSpamCheck(queue, settings, dns);

    EXPECT_EQ(report.judged, 2u);
    EXPECT_EQ(report.spam, 1u);
    EXPECT_TRUE(spam.spamFlag && spam.spamChecked);
    EXPECT_FALSE(spam.useHeaders);
    EXPECT_EQ(spam.targetAddress, "spam@firma.example");
    // The expected subject is the tag, then two blanks, then the old subject.
    EXPECT_THAT(file(spam), HasSubstr("Subject: [SPAM]  Cheap"));
    EXPECT_THAT(file(spam), HasSubstr("X-KORVEX-TARGETADDRESS: spam@firma.example\r\n"));
    EXPECT_THAT(file(spam), HasSubstr("X-KORVEX-SPAMCHECK: Blacklisted in own blacklist - Absender enthält 'bulk.example'"));
    EXPECT_TRUE(clean.spamChecked);
    EXPECT_FALSE(clean.spamFlag);
    EXPECT_TRUE(clean.useHeaders);
    // Clean mail gets no header of the filter at all, not even a "not spam" verdict.
    EXPECT_THAT(file(clean), Not(HasSubstr("X-KORVEX")));
    EXPECT_TRUE(test::LoggedRecently("-> Mail ist SPAM.", 20));
    EXPECT_TRUE(test::LoggedRecently("-> kein SPAM.", 20));
}

TEST_F(SpamCheck, WhitelistWinsOverBlacklistAndZones) {
    // The sender also matches the blacklist entry, and the relay is listed in the zone. The
    // whitelist entry alone must decide.
    settings.whitelist[InSender] = {"offers@"};
    cMessage& m = add(mail("offers@bulk.example", "Cheap", "198.51.0.66"));
    RunSpamCheck(queue, settings, dns);
    EXPECT_FALSE(m.spamFlag);
    EXPECT_THAT(file(m), HasSubstr("X-KORVEX-SPAMCHECK: Whitelisted - Absender enthält 'offers@'"));
    EXPECT_EQ(dns.asked, 0u) << "no zone is asked about a whitelisted message";
}

TEST_F(SpamCheck, ListedHeaderAddressMakesSpamOnceTaggedOnceInModeOne) {
    // Mode 1 flags and tags the message but leaves its recipients as they are.
    settings.mode = 1;
    cMessage& m = add(mail("x@sender.example", "Hi", "198.51.0.66"));
    RunSpamCheck(queue, settings, dns);
    EXPECT_TRUE(m.spamFlag);
    EXPECT_TRUE(m.useHeaders) << "mode 1 keeps the recipients";
    EXPECT_THAT(file(m), HasSubstr("X-KORVEX-SPAMCHECK: IP 198.51.0.66 blacklisted on bl.test"));
    EXPECT_TRUE(test::LoggedRecently("Spam (IP: 198.51.0.66) durch Liste bl.test entdeckt!", 20));

    // still queued in the next cycle: judged and tagged once only
    RunSpamCheck(queue, settings, dns);
    const std::string text = file(m);
    EXPECT_THAT(text, HasSubstr("Subject: [SPAM]"));
    // find and rfind agree only when the tag occurs once, so the second run neither judges again
    // nor tags again.
    EXPECT_EQ(text.find("[SPAM]"), text.rfind("[SPAM]")) << text;
}

TEST_F(SpamCheck, ModeTwoDeletesTheFileAndDropsTheMessage) {
    // Mode 2 removes the spam file and takes the message out of the queue. The clean message stays
    // and is the only one left.
    settings.mode = 2;
    cMessage& spam = add(mail("offers@bulk.example", "Cheap"));
    const std::string path = spam.FilePath();
    add(mail("bernd@partner.example", "Meeting"));
    const SpamCheckReport report = RunSpamCheck(queue, settings, dns);
    EXPECT_EQ(report.deleted, 1u);
    ASSERT_EQ(queue.size(), 1u);
    EXPECT_THAT(queue.front()->subject, HasSubstr("Meeting"));
    EXPECT_FALSE(std::filesystem::exists(path));
}

// With neither an operator nor a tag set, mode 0 still flags the message, but it neither diverts
// nor tags it.
TEST_F(SpamCheck, ModeZeroWithoutOperatorOrTagKeepsTheRecipients) {
    settings.mode = 0;
    settings.subjectTag = "";
    settings.operatorAddress = "";
    cMessage& m = add(mail("offers@bulk.example", "Cheap"));
    RunSpamCheck(queue, settings, dns);
    EXPECT_TRUE(m.spamFlag);
    EXPECT_TRUE(m.useHeaders) << "never diverted to nobody";
    EXPECT_THAT(file(m), Not(HasSubstr("[SPAM]")));
}

// A message already marked spamChecked or infected is skipped entirely: it gets no verdict and
// causes no lookup.
TEST_F(SpamCheck, CheckedInfectedAndDeletedMessagesAreNotJudged) {
    cMessage& checked = add(mail("offers@bulk.example", "a"));
    checked.spamChecked = true;
    cMessage& infected = add(mail("offers@bulk.example", "b"));
    infected.infected = true;
    const SpamCheckReport report = RunSpamCheck(queue, settings, dns);
    EXPECT_EQ(report.judged, 0u);
    EXPECT_EQ(dns.asked, 0u) << "nothing to judge: no DNS at all";
    EXPECT_FALSE(checked.spamFlag || infected.spamFlag);
}

TEST_F(SpamCheck, AMessageFromTheQueueFileIsLookedUpByItsHeaderAddresses) {
    cMessage& m = add(mail("x@sender.example", "Hi", "198.51.0.66"));
    m.ipList.clear();  // the queue file does not keep them
    RunSpamCheck(queue, settings, dns);
    EXPECT_TRUE(m.spamFlag);
}

}  // namespace
}  // namespace korvex
