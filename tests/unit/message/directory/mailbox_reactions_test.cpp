// What the delivery does with a local recipient the directory does not know
// or that has no mailbox.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "message/directory/MailboxReactions.h"
#include "support/message_TestFolder.h"

namespace korvex {
namespace {
using test::MessageTestFolder;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;
using Action = RecipientDecision::Action;

// A directory with fixed answers that records every question.
class FakeDirectory : public MailboxDirectory {
public:
    // Addresses for which AddressKnown answers true.
    std::set<std::string> known;      // AddressKnown true
    // Addresses for which MailboxExists answers true.
    std::set<std::string> mailboxes;  // MailboxExists true
    // Every question in call order, so a test checks which questions were asked and that none was
    // skipped or repeated.
    std::vector<std::string> asked;   // "known:<address>" / "mailbox:<address>"

    bool AddressKnown(const std::string& address) override {
        asked.push_back("known:" + address);
        return known.count(address) > 0;
    }
    bool MailboxExists(const std::string& address) override {
        asked.push_back("mailbox:" + address);
        return mailboxes.count(address) > 0;
    }
};

// Text of each test message; any case that does not reroute expects the file still to equal it
// byte for byte.
const char* const kMessage = "From: sender@outside.example\r\nSubject: Hello\r\n\r\nbody\r\n";

struct ReactionCase {
    const char* name;
    std::string recipient;
    // Copied into the message's useHeaders flag; false stops any reroute and any question.
    bool useHeaders;
    // Account reroute switch and target address; an empty target falls back to the settings'
    // postmaster.
    AccountReroute reroute;
    MailboxReactionSettings settings;
    Action want;
    std::string wantAddress;
    // The exact question list expected from the fake directory.
    std::vector<std::string> wantAsked;
    std::string wantLog;  // "" = nothing expected
};

// A failing case prints as its name and recipient.
void PrintTo(const ReactionCase& c, std::ostream* os) { *os << c.name << " " << c.recipient; }

MailboxReactionSettings Settings(bool justIgnore, bool check, bool lindquay, std::string postmaster = "pm@corp.example",
                                 std::string tag = "[Umgeleitet]") {
    return {std::move(postmaster), std::move(tag), justIgnore, check, lindquay};
}

// Order of decisions: with useHeaders and the reroute switch on and some target, AddressKnown is
// asked; an unknown address is rerouted, to the account target or else to the postmaster, and no
// mailbox question follows. MailboxExists is asked when justIgnore is set or when check and
// lindquay both are; contact is known without a mailbox and is dropped. With neither target nor
// postmaster, nothing is asked.
const ReactionCase kCases[] = {
    {"unknown_goes_to_the_account_target", "nobody@corp.example", true, {true, "desk@corp.example"},
     Settings(false, false, false), Action::Rerouted, "desk@corp.example", {"known:nobody@corp.example"},
     "an unbekannten Empfänger nobody@corp.example wird umgeleitet an desk@corp.example"},
    {"unknown_goes_to_the_postmaster_without_account_target", "nobody@corp.example", true, {true, ""},
     Settings(false, false, false), Action::Rerouted, "pm@corp.example", {"known:nobody@corp.example"},
     "wird umgeleitet an pm@corp.example"},
    {"rerouted_recipient_is_not_checked_for_a_mailbox", "nobody@corp.example", true, {true, "desk@corp.example"},
     Settings(true, true, true), Action::Rerouted, "desk@corp.example", {"known:nobody@corp.example"}, ""},
    {"known_address_is_not_rerouted", "alice@corp.example", true, {true, "desk@corp.example"},
     Settings(false, false, false), Action::Deliver, "alice@corp.example", {"known:alice@corp.example"}, ""},
    {"no_reroute_without_the_account_switch", "nobody@corp.example", true, {false, "desk@corp.example"},
     Settings(false, false, false), Action::Deliver, "nobody@corp.example", {}, ""},
    {"no_reroute_for_a_message_that_ignores_headers", "nobody@corp.example", false, {true, "desk@corp.example"},
     Settings(false, false, false), Action::Deliver, "nobody@corp.example", {}, ""},
    {"no_reroute_target_at_all_keeps_the_recipient", "nobody@corp.example", true, {true, ""},
     Settings(false, false, false, ""), Action::Deliver, "nobody@corp.example", {}, ""},
    {"contact_is_dropped_with_just_ignore", "contact@corp.example", true, {false, ""},
     Settings(true, false, false), Action::Drop, "", {"mailbox:contact@corp.example"},
     "... an Empfänger ohne lokale Mailbox contact@corp.example wird ignoriert"},
    {"contact_is_dropped_with_check_and_lindquay", "contact@corp.example", true, {false, ""},
     Settings(false, true, true), Action::Drop, "", {"mailbox:contact@corp.example"},
     "ohne lokale Mailbox contact@corp.example wird ignoriert"},
    {"check_without_lindquay_asks_nothing", "contact@corp.example", true, {false, ""},
     Settings(false, true, false), Action::Deliver, "contact@corp.example", {}, ""},
    {"lindquay_without_check_asks_nothing", "contact@corp.example", true, {false, ""},
     Settings(false, false, true), Action::Deliver, "contact@corp.example", {}, ""},
    {"mailbox_user_is_delivered", "alice@corp.example", true, {true, "desk@corp.example"},
     Settings(true, false, false), Action::Deliver, "alice@corp.example",
     {"known:alice@corp.example", "mailbox:alice@corp.example"}, ""},
};

class MailboxReaction : public ::testing::TestWithParam<ReactionCase> {
protected:
    // alice is known and has a mailbox, contact is known without one, every other address is
    // unknown.
    MailboxReaction() {
        directory.known = {"alice@corp.example", "contact@corp.example"};
        directory.mailboxes = {"alice@corp.example"};
    }
    MessageTestFolder folder;
    FakeDirectory directory;
};

TEST_P(MailboxReaction, DecidesAsTheSettingsAsk) {
    const ReactionCase& c = GetParam();
    auto message = folder.NewMessage(kMessage);
    message->useHeaders = c.useHeaders;

    // Besides returning the decision, a reroute rewrites the message file itself.
    const RecipientDecision got = DecideRecipient(*message, c.recipient, c.reroute, c.settings, directory);

    EXPECT_EQ(got.action, c.want);
    EXPECT_EQ(got.address, c.wantAddress);
    EXPECT_THAT(directory.asked, ElementsAreArray(c.wantAsked));
    if (!c.wantLog.empty()) {
        EXPECT_TRUE(test::LoggedRecently(c.wantLog, 3)) << "missing log: " << c.wantLog;
    }

    // The message file as stored, read back after the decision.
    const std::string file = folder.FileOf(*message);
    // A reroute adds an X-KORVEX-REROUTE header naming the original recipient and puts the tag and
    // one space in front of the subject, keeping its text.
    if (c.want == Action::Rerouted) {
        EXPECT_THAT(file, HasSubstr("X-KORVEX-REROUTE: Unknown recipient " + c.recipient + "\r\n"));
        EXPECT_THAT(file, HasSubstr("Subject: " + c.settings.rerouteSubjectTag + " "));
        EXPECT_THAT(file, HasSubstr("Hello"));
    } else {
        EXPECT_EQ(file, kMessage) << "only a reroute rewrites the message";
    }
}

INSTANTIATE_TEST_SUITE_P(All, MailboxReaction, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string{info.param.name}; });

// With an empty tag the subject line stays exactly "Subject: Hello", yet the reroute header is
// still written and the recipient goes to the postmaster.
TEST(MailboxReactionTag, EmptyTagLeavesTheSubjectButSetsTheHeader) {
    MessageTestFolder folder;
    FakeDirectory directory;
    auto message = folder.NewMessage(kMessage);
    const RecipientDecision got = DecideRecipient(*message, "nobody@corp.example", {true, ""},
                                                  Settings(false, false, false, "pm@corp.example", ""), directory);
    EXPECT_EQ(got.action, Action::Rerouted);
    const std::string file = folder.FileOf(*message);
    EXPECT_THAT(file, HasSubstr("\r\nSubject: Hello\r\n"));
    EXPECT_THAT(file, HasSubstr("X-KORVEX-REROUTE: Unknown recipient nobody@corp.example\r\n"));
}

// A second reroute replaces the header instead of adding one: only the later recipient is named,
// and the first appears nowhere in the file.
TEST(MailboxReactionTag, SecondRerouteOfTheSameMessageKeepsOneHeader) {
    MessageTestFolder folder;
    FakeDirectory directory;
    auto message = folder.NewMessage(kMessage);
    const auto settings = Settings(false, false, false);
    DecideRecipient(*message, "one@corp.example", {true, ""}, settings, directory);
    DecideRecipient(*message, "two@corp.example", {true, ""}, settings, directory);
    const std::string file = folder.FileOf(*message);
    EXPECT_THAT(file, HasSubstr("X-KORVEX-REROUTE: Unknown recipient two@corp.example\r\n"));
    EXPECT_THAT(file, Not(HasSubstr("one@corp.example")));
}

}  // namespace
}  // namespace korvex
