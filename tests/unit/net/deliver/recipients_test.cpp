// Which local addresses a queued message goes to.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "message/cMessage.h"
#include "net/deliver/DeliveryActions.h"
#include "net/deliver/DeliveryPlaceholders.h"
#include "net/deliver/DeliveryRecipients.h"
#include "support/message_TestFolder.h"

namespace korvex {
namespace {

using ::testing::ElementsAre;

// One message set-up and the recipients expected for it under the rules built in the test.
struct RecipientCase {
    const char* name;
    const char* candidates;  // envelope candidates ("" with a target address instead)
    const char* target;
    const char* subject;
    const char* fromText;
    // Expected recipients in order, lowercased and without duplicates.
    std::vector<std::string> want;
    // Whether the selection fell back to the postmaster address.
    bool toPostmaster;
};

class Recipients : public ::testing::TestWithParam<RecipientCase> {
protected:
    test::MessageTestFolder folder;
};

TEST_P(Recipients, AreSelectedFromTheLocalDomains) {
    const RecipientCase& c = GetParam();
    auto message = folder.NewMessage();
    // Header candidates are used only when no target address is given.
    message->useHeaders = c.target[0] == '\0';
    message->envelopeCandidates = c.candidates;
    message->targetAddress = c.target;
    message->subject = c.subject;
    message->fromText = c.fromText;
    RecipientRules rules;
    rules.localDomains = {"firma.example", " Zweig.Example "};
    rules.domainRewrites = {{"alt.example", "firma.example"}};
    // The voicemail domain taken from this setting, voice.firma.example, is not among the local
    // domains, so the voicemail cases here fall to the postmaster.
    rules.unknownUserString = "unknown@voice.firma.example";
    const RecipientSelection got = SelectRecipients(*message, rules, "postmaster@firma.example");
    EXPECT_EQ(got.recipients, c.want);
    EXPECT_EQ(got.toPostmaster, c.toPostmaster);
}

// Foreign domains, longer domains that merely start with a local one, and subdomains of a local
// one are all left out; when nothing local is left, only the postmaster is chosen.
INSTANTIATE_TEST_SUITE_P(
    All, Recipients,
    ::testing::Values(
        RecipientCase{"LocalAndForeign", "anna@firma.example bob@other.example ", "", "Hi", "",
                      {"anna@firma.example"}, false},
        RecipientCase{"DomainThatOnlyBeginsWithALocalOne", "anna@firma.example.evil.test ", "", "Hi", "",
                      {"postmaster@firma.example"}, true},
        RecipientCase{"SubdomainIsForeign", "anna@sub.firma.example ", "", "Hi", "",
                      {"postmaster@firma.example"}, true},
        RecipientCase{"AllForeignGoToThePostmaster", "a@other.example b@third.example ", "", "Hi", "",
                      {"postmaster@firma.example"}, true},
        RecipientCase{"CaseAndSecondDomain", "Anna@FIRMA.example carl@zweig.example ", "", "Hi", "",
                      {"anna@firma.example", "carl@zweig.example"}, false},
        RecipientCase{"FirstOccurrenceWinsDuplicatesGo",
                      "carl@zweig.example anna@firma.example carl@zweig.example anna@firma.example ", "", "Hi",
                      "", {"carl@zweig.example", "anna@firma.example"}, false},
        RecipientCase{"DomainRewriteMakesLocal", "anna@alt.example anna@firma.example ", "", "Hi", "",
                      {"anna@firma.example"}, false},
        RecipientCase{"TargetAddressWithoutDomainCheck", "anna@firma.example ", "boss@elsewhere.example", "Hi",
                      "", {"boss@elsewhere.example"}, false},
        RecipientCase{"VoicemailToExtension", "someone@other.example ", "", "VOICE-Message from 0301234 ",
                      " 217 <voicemail@pbx.example>", {"postmaster@firma.example"}, true},
        RecipientCase{"NoExtensionGoesToPostmaster", "", "", "VOICE-Message ", " Anna <anna@pbx.example>",
                      {"postmaster@firma.example"}, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Recipients, VoicemailExtensionAtALocalVoicemailDomainIsTaken) {
    test::MessageTestFolder folder;
    auto message = folder.NewMessage();
    message->subject = "VOICE-Message from 0301234 ";
    message->fromText = " 217 <voicemail@pbx.example>";
    RecipientRules rules;
    rules.localDomains = {"firma.example"};
    // Lowercased, the voicemail domain of this setting is firma.example, which is local.
    rules.unknownUserString = "Unknown@Firma.Example";
    const RecipientSelection got = SelectRecipients(*message, rules, "postmaster@firma.example");
    // The extension read from the sender text is joined to the voicemail domain.
    EXPECT_THAT(got.recipients, ElementsAre("217@firma.example"));
    EXPECT_FALSE(got.toPostmaster);
}

TEST(Recipients, LocalDomainMustEndTheAddressAfterItsAt) {
    EXPECT_TRUE(BelongsToLocalDomain("a@firma.example", "firma.example"));
    EXPECT_TRUE(BelongsToLocalDomain(" A@Firma.Example ", "firma.example"));
    EXPECT_FALSE(BelongsToLocalDomain("@firma.example", "firma.example"));  // "@" must follow the first character
    // The local domain must be the whole domain after the "@", neither a prefix of it nor a suffix
    // of it.
    EXPECT_FALSE(BelongsToLocalDomain("a@firma.examplex", "firma.example"));
    EXPECT_FALSE(BelongsToLocalDomain("a@xfirma.example", "firma.example"));
    // An empty local domain never matches.
    EXPECT_FALSE(BelongsToLocalDomain("a@firma.example", ""));
}

TEST(Recipients, VoicemailDomainIsTakenFromTheUnknownUserSetting) {
    // The domain is trimmed and lowercased, and an address without "@" gives an empty domain.
    EXPECT_EQ(VoicemailDomain(" Nobody@Voice.Firma.Example "), "voice.firma.example");
    EXPECT_EQ(VoicemailDomain("no-at-sign"), "");
    EXPECT_EQ(ExtensionNumber("  217 <v@pbx>"), "217");
    // Only a number that follows leading spaces directly counts, so a quoted one gives an empty
    // extension.
    EXPECT_EQ(ExtensionNumber(" \"217\" <v@pbx>"), "");
}

// A setting value with the log text and the effect ActionFor must return for it.
struct ActionCase {
    uint32_t value;
    std::optional<Text> logText;
    RefusalEffect effect;
};

class Actions : public ::testing::TestWithParam<ActionCase> {};

TEST_P(Actions, FollowTheSettingValue) {
    const RefusalAction got = ActionFor(GetParam().value);
    EXPECT_EQ(got.logText, GetParam().logText);
    EXPECT_EQ(got.effect, GetParam().effect);
}

// Values 0 to 3 map to their own text and effect; 4 and a value near the top of the uint32_t range
// both give no log text and keep the message queued.
INSTANTIATE_TEST_SUITE_P(All, Actions,
                         ::testing::Values(ActionCase{0, Text::RetryNextCycle, RefusalEffect::KeepQueued},
                                           ActionCase{1, Text::WillBeDeleted, RefusalEffect::Delete},
                                           ActionCase{2, Text::MovedToBadmail, RefusalEffect::Badmail},
                                           ActionCase{3, Text::ReroutedTo, RefusalEffect::Reroute},
                                           ActionCase{4, std::nullopt, RefusalEffect::KeepQueued},
                                           ActionCase{4000000000u, std::nullopt, RefusalEffect::KeepQueued}));

}  // namespace
}  // namespace korvex
