/*
 * Runs distribution rules against real message files written by MessageTestFolder. Single
 * conditions are checked through EvaluateCondition on RuleViewOf a message, including the size
 * limit on text search. Whole rule lists are run through HandOverDownloadedMessage, and the test
 * inspects what lands in the MessageQueue, which files exist afterwards, and what the log shows
 * through LoggedRecently. kOffer is the one sample message; its envelope recipient, sender,
 * subject, attachment, nested parts and base64 part each back a case.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "config/rules/RuleEvaluation.h"
#include "message/cMessage.h"
#include "net/fetch/DownloadHandOver.h"
#include "support/message_TestFolder.h"

namespace korvex {
namespace {

using test::LoggedRecently;
using test::MessageTestFolder;
using ::testing::ElementsAre;

// Outer multipart with a nested alternative part whose boundary is declared
// in a part header; the line between that declaration and its first use is
// not searched, nor are headers.
const char* const kOffer =
    "Received: from mx.provider.example\r\n"
    "X-Envelope-To: <sales@corp.example>\r\n"
    "From: \"Eve\" <eve@Sender.Example>\r\n"
    "To: team@corp.example\r\n"
    "Subject: Special OFFER inside\r\n"
    "MIME-Version: 1.0\r\n"
    "Content-Type: multipart/mixed; boundary=\"XYZ-outer\"\r\n"
    "\r\n"
    "--XYZ-outer\r\n"
    "Content-Type: multipart/alternative;\r\n"
    " boundary=\"inner-123\"\r\n"
    "\r\n"
    "hidden secretword\r\n"
    "--inner-123\r\n"
    "Content-Type: text/plain\r\n"
    "\r\n"
    "Hello, the PRICE is 100 euro.\r\n"
    "--inner-123--\r\n"
    "--XYZ-outer\r\n"
    "Content-Type: application/pdf; name=\"invoice.pdf\"\r\n"
    "Content-Disposition: attachment; filename=\"invoice.pdf\"\r\n"
    "\r\n"
    "JVBERi0xLjQK\r\n"
    "--XYZ-outer--\r\n";

// name becomes the suffix of the generated test name through the lambda at the end of the
// instantiation.
struct ConditionCase {
    const char* name;
    DisRuleIF condition;
    bool holds;
};

// Only the type, parameter and invert flag are set; every other DisRuleIF field keeps its default.
DisRuleIF when(uint32_t type, const char* parameter, bool invert = false) {
    DisRuleIF c;
    c.IFtype = type;
    c.IF_Parameter = parameter;
    c.Invert = invert;
    return c;
}

class RuleConditions : public ::testing::TestWithParam<ConditionCase> {
protected:
    MessageTestFolder folder;
};

// On failure, the envelope candidates and attachment names parsed from the file are printed, to
// show what the condition was matched against.
TEST_P(RuleConditions, HoldOnARealMessageFile) {
    const auto message = folder.NewMessage(kOffer);
    EXPECT_EQ(EvaluateCondition(GetParam().condition, RuleViewOf(*message)), GetParam().holds)
        << "envelope '" << message->envelopeCandidates << "' attachments '" << message->attachmentNames << "'";
}

// Matching ignores case: "SALES@corp" matches the X-Envelope-To address and "offer" matches
// "OFFER". Text search covers part bodies, and base64 is left undecoded ("jvberi0x"). It skips the
// top headers, the part headers, and the line between the nested boundary declaration and its
// first use. An empty parameter holds. The unknown type 9 is false, and inverting it makes it
// true.
INSTANTIATE_TEST_SUITE_P(
    All, RuleConditions,
    ::testing::Values(ConditionCase{"recipient", when(IfRecipient, "SALES@corp"), true},
                      ConditionCase{"recipient_absent", when(IfRecipient, "boss@"), false},
                      ConditionCase{"sender", when(IfSender, "sender.example"), true},
                      ConditionCase{"subject_other_case", when(IfSubject, "offer"), true},
                      ConditionCase{"subject_inverted", when(IfSubject, "offer", true), false},
                      ConditionCase{"attachment", when(IfAttachment, "INVOICE.pdf"), true},
                      ConditionCase{"text_body", when(IfText, "price is"), true},
                      ConditionCase{"text_encoded_part_undecoded", when(IfText, "jvberi0x"), true},
                      ConditionCase{"text_not_in_headers", when(IfText, "special offer"), false},
                      ConditionCase{"text_not_in_part_headers", when(IfText, "application/pdf"), false},
                      ConditionCase{"text_not_before_nested_boundary", when(IfText, "secretword"), false},
                      ConditionCase{"header", when(IfHeader, "multipart/mixed"), true},
                      ConditionCase{"header_not_body", when(IfHeader, "price"), false},
                      ConditionCase{"empty_parameter_occurs", when(IfSubject, ""), true},
                      ConditionCase{"unknown_type", when(9, "x"), false},
                      ConditionCase{"unknown_type_inverted", when(9, "x", true), true}),
    [](const auto& info) { return std::string(info.param.name); });

// The limit of 100 means 100 × 1024 = 102400 bytes. A file of 102399 bytes is searched and finds
// "needle". A file of exactly 102400 is not searched, so the condition counts as not holding, and
// Invert turns that into true.
TEST(RuleTextLimit, SearchesOnlyMessagesBelowTheLimit) {
    MessageTestFolder folder;
    DisRuleIF condition = when(IfText, "needle");
    condition.CheckTextIfSmaller = true;
    condition.CheckTextIfSmallerThan = 100;
    const std::string head = "Subject: s\r\n\r\nneedle\r\n";
    for (const size_t size : {size_t{102400}, size_t{102399}}) {
        // The head is 22 bytes, so the filler is size − 24 'x' bytes, and with the closing CRLF
        // the file is exactly size bytes (102376 x's for 102400).
        const auto message = folder.NewMessage(head + std::string(size - head.size() - 2, 'x') + "\r\n");
        ASSERT_EQ(message->GetFileSize(), static_cast<long long>(size));
        EXPECT_EQ(EvaluateCondition(condition, RuleViewOf(*message)), size < 102400) << size;
        condition.Invert = true;
        EXPECT_EQ(EvaluateCondition(condition, RuleViewOf(*message)), size >= 102400) << size;
        condition.Invert = false;
    }
}

// By default a rule stops processing and joins its conditions with connectedBy 0, which the tests
// below show acting as OR; 1 acts as AND.
DisRule rule(const char* name, std::vector<DisRuleIF> conditions, uint32_t then, const char* target = "",
             bool stop = true, uint32_t connectedBy = 0) {
    DisRule r;
    r.Name = name;
    r.conditions = std::move(conditions);
    r.THEN = then;
    r.THEN_Parameter = target;
    r.Stop_Rule_Processing_here = stop;
    r.connected_by = connectedBy;
    return r;
}

// folder and queue live for the whole test, so tests that call handOver more than once clear the
// queue in between.
class RuleActions : public ::testing::Test {
protected:
    // Hands a fresh offer over under rules; the queued messages' recipients.
    std::vector<std::vector<std::string>> handOver(const std::vector<DisRule>& rules) {
        POP3_IMAP_Properties account;
        account.Distribute = 1;
        auto message = folder.NewMessage(kOffer);
        path = message->FilePath();
        HandOverDownloadedMessage(std::move(message), account, queue, {&rules, &folder.namer()});
        std::vector<std::vector<std::string>> recipients;
        for (const auto& m : queue) recipients.push_back(m->recipients);
        return recipients;
    }

    MessageTestFolder folder;
    MessageQueue queue;
    std::string path;
};

// Under AND the single false condition stops the rule, and the message is still queued, with no
// recipients. An AND rule with no conditions fires, and its stop flag keeps the second rule from
// running.
TEST_F(RuleActions, OrFiresOnOneConditionAndAndNeedsAll) {
    const std::vector<DisRuleIF> oneOfTwo = {when(IfSubject, "nothing"), when(IfSubject, "offer")};
    EXPECT_THAT(handOver({rule("or", oneOfTwo, ThenRedirect, "desk@corp.example")}),
                ElementsAre(ElementsAre("desk@corp.example")));
    queue.clear();
    EXPECT_THAT(handOver({rule("and", oneOfTwo, ThenRedirect, "desk@corp.example", true, 1)}),
                ElementsAre(::testing::IsEmpty()));
    queue.clear();
    EXPECT_THAT(handOver({rule("and-none", {}, ThenRedirect, "all@corp.example", true, 1),
                          rule("or-none", {}, ThenRedirect, "never@corp.example", true, 0)}),
                ElementsAre(ElementsAre("all@corp.example")));
}

// Without stop, the copy is queued first, in its own file with identical bytes and the copy target
// as its envelope text. The original follows, redirected with useHeaders off. With stop the
// redirect never runs, and the original is queued with no recipients.
TEST_F(RuleActions, StopDecidesWhetherLaterRulesRun) {
    const auto copyThenRedirect = [](bool stop) {
        return std::vector<DisRule>{rule("copy", {when(IfSubject, "offer")}, ThenCopy, "boss@corp.example", stop),
                                    rule("move", {when(IfSender, "eve@")}, ThenRedirect, "desk@corp.example")};
    };
    EXPECT_THAT(handOver(copyThenRedirect(false)),
                ElementsAre(ElementsAre("boss@corp.example"), ElementsAre("desk@corp.example")));
    EXPECT_EQ(queue.back()->targetAddress, "desk@corp.example");
    EXPECT_FALSE(queue.back()->useHeaders);
    EXPECT_EQ(queue.front()->envelopeCandidates, "boss@corp.example");
    EXPECT_EQ(folder.FileOf(*queue.front()), kOffer) << "the copy has its own file with the same text";
    EXPECT_NE(queue.front()->FilePath(), queue.back()->FilePath());
    queue.clear();
    EXPECT_THAT(handOver(copyThenRedirect(true)), ElementsAre(ElementsAre("boss@corp.example"), ::testing::IsEmpty()));
}

// Delete without stop lets the later copy rule run. The original file is removed while the copy
// keeps its own file. The log records the summary with the sender in lower case and one German
// line for each rule that fired.
TEST_F(RuleActions, DeletedMessageLosesItsFileAndItsCopyIsDeliveredAndLogged) {
    const auto queued = handOver({rule("junk", {when(IfSubject, "offer")}, ThenDelete, "", false),
                                  rule("keep", {when(IfRecipient, "sales@")}, ThenCopy, "archive@corp.example")});
    EXPECT_THAT(queued, ElementsAre(ElementsAre("archive@corp.example")));
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_TRUE(std::filesystem::exists(queue.front()->FilePath()));
    EXPECT_TRUE(LoggedRecently("Mail von <eve@sender.example> an <team@corp.example > Betreff: Special OFFER inside"));
    EXPECT_TRUE(LoggedRecently("Regel 'junk' bewirkte die Löschung der Email."));
    EXPECT_TRUE(LoggedRecently("Regel 'keep' bewirkte das Senden einer Kopie der Email an archive@corp.example."));
}

// The redirect does not change what later recipient conditions see, so the second rule still
// matches "sales@". The copy is queued ahead of the redirected original.
TEST_F(RuleActions, RedirectLeavesTheEnvelopeTextForLaterRules) {
    EXPECT_THAT(handOver({rule("first", {when(IfRecipient, "sales@")}, ThenRedirect, "desk@corp.example", false),
                          rule("second", {when(IfRecipient, "sales@")}, ThenCopy, "boss@corp.example")}),
                ElementsAre(ElementsAre("boss@corp.example"), ElementsAre("desk@corp.example")));
}

// The view names a file that does not exist, so the text condition cannot be evaluated. The rule
// does not fire even though the condition is inverted, the decision carries no log text, and a
// separate "not applied" line is logged instead.
TEST_F(RuleActions, ConditionThatCannotBeEvaluatedNeverFiresEvenInverted) {
    auto message = folder.NewMessage(kOffer);
    const RuleMessageView view{"", "", "", "", folder.path("gone.msg"), {}};
    const DisRule deleteUnlessText = rule("careful", {when(IfText, "keep me", true)}, ThenDelete);
    const RuleDecision decision = DecideRule(deleteUnlessText, view);
    EXPECT_FALSE(decision.fired);
    EXPECT_TRUE(decision.logText.empty());
    EXPECT_TRUE(LoggedRecently("Regel 'careful' nicht angewendet: Messagedatei"));
}

}  // namespace
}  // namespace korvex
