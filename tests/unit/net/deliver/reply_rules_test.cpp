// Every refusal text the local servers are known to send lands in its class.
#include <gtest/gtest.h>

#include <string>

#include "net/deliver/DeliveryReplyRules.h"

namespace korvex {
namespace {

using C = FinalReplyClass;

// One reply text paired with the class ClassifyFinalReply is expected to give it; the suite below
// runs once for each such pair.
struct FinalCase {
    std::string reply;
    FinalReplyClass want;
};

// gtest uses this printer to show a failing parameter: the reply in quotes, an arrow, then the
// name of the expected class.
std::ostream& operator<<(std::ostream& out, const FinalCase& c) {
    return out << '"' << c.reply << "\" -> " << FinalReplyClassName(c.want);
}

// Builds the whole table in one pass: the fixed cases come first, then two cases for every spam
// fragment, so the table holds the fixed count plus twice the fragment count.
std::vector<FinalCase> finalCases() {
    // The list pins down both the code and the words: "552 4.3.1" with no text is still TooLarge,
    // and so is the misspelt "Mail to big". Temporary 4xx replies with general words such as
    // "Virus scanner not ready" are expected as Failure. A bare "554 Transaction failed" is also
    // Failure, while the same words followed by "message/partial not accepted" give RefusedWhole.
    std::vector<FinalCase> cases = {
        {"250 2.6.0 Queued as 000001", C::Delivered},
        {"552 4.3.1 Message size exceeds fixed maximum", C::TooLarge},
        {"552 4.3.1", C::TooLarge},
        {"552 Message size exceeds fixed limit", C::TooLarge},
        {"552 Exceeded maximum message size", C::TooLarge},
        {"550 5.7.1 Mail to big", C::TooLarge},
        {"552 5.3.4 Message size exceeds fixed limit", C::TooLarge},
        {"550 5.7.1 Mail too big", C::TooLarge},
        {"552 5.3.4 Error: message file too big", C::TooLarge},
        {"552 Requested mail action aborted: exceeded storage allocation", C::TooLarge},
        {"554 5.4.6 Hop count exceeded - possible mail loop", C::Loop},
        {"554 Too many hops", C::Loop},
        {"451 4.7.1 Please try again later", C::Temporary},
        {"554 Requested action not taken: message refused", C::RefusedWhole},
        {"554 Transaction failed: message/partial not accepted", C::RefusedWhole},
        {"554 5.1.0 Sender rejected", C::SenderRefused},
        {"550 User unknown", C::UserUnknown},
        {"550 5.1.1 <a@firma.example>: Recipient address rejected: User unknown", C::UserUnknown},
        // The general fragments decide only in a permanent refusal.
        {"553 5.7.1 Go away", C::SpamPolicy},
        {"550 5.2.0 Refused", C::SpamPolicy},
        {"554 Blocked by local rules", C::SpamPolicy},
        {"554 Virus detected in part 2", C::SpamPolicy},
        {"553 Mail rejected due to local rules", C::SpamPolicy},
        {"451 4.3.0 Virus scanner not ready", C::Failure},
        {"421 4.3.2 Service shutting down", C::Failure},
        {"452 4.3.1 Insufficient system storage", C::Failure},
        {"554 Transaction failed", C::Failure},
    };
    // Each fragment here is expected to give SpamPolicy. Some fragments carry their own reply code
    // and many carry none, so these must decide without a leading code. "451 Virus" is expected as
    // SpamPolicy even though "451 4.3.0 Virus scanner not ready" above is Failure. Spellings that
    // differ only in case, such as "Invalid message Content" and "invalid content", are listed
    // separately, so each one is checked exactly as written.
    const char* spam[] = {
        "IP has been found on a block list", "has been blocked by", "rejected due to content", "rejected as spam",
        "Missing purported responsible address", "Sender ID (PRA)", "Rejected - listed", "Sender ID",
        "Not Permitted", "Message rejected", "blocked using", "External client with IP", "Mail from IP banned",
        "MANUAL BLACKLIST", "BLOCKED IP", "SPOOFED IP", "SPOOFED DOMAIN", "SPF_FAIL", "DNS BLACKLIST",
        "DNS RHS BLACKLIST", "SPAM EMAIL", "550 Your message was not delivered for policy reasons",
        "550 5.7.1 Rejected - message has spam signature",
        "421 4.1.0 Dropping connection due to an error on this server", "551 Receive of data is denied",
        "500 One or more mail data lines were too long",
        "451 Requested action aborted: SMTP server looping detected", "554 5.7.1", "Message cannot be accepted",
        "552 5.3.4", "Header size exceeds fixed maximum", "Receive of data is denied", "Rejected by eTrust",
        "Rejected by CA", "552 saprouter:", "Invalid message content", "Invalid message Content", "Invalid content",
        "invalid content", "spam rejection", "######## SPAM EMAIL NOT ACCEPTED", "######## INVALID RECIPIENT",
        "Too many Received: headers", "This email was rejected", "appears to be unsolicited",
        "violates our security policy", "email was rejected", "Administrative prohibition", "found inside",
        "Message is not RFC compliant", "could not be processed", "Sender denied", "Malware found",
        "emtpty subject header", "550 5.1.10 RESOLVER.ADR.RecipientNotFound",
        "554 rejecting banned file attachment",
        "550 5.7.1 Your message was rejected because it appears to be SPAM", "554 5.7.105 SenderFilterAgent",
        "554-5.7.1 Your mail has been rejected because of spam issues", "571 Delivery not authorized",
        "550 5.7.1 Your IP is on the", "554-5.7.1 Your mail has been rejected because of spam", "451 Virus",
    };
    for (const char* text : spam) {
        // As the whole reply and inside a longer one.
        cases.push_back({text, C::SpamPolicy});
        // The appended text checks that extra words after the fragment do not stop it from
        // matching.
        cases.push_back({std::string(text) + " (see the administrator)", C::SpamPolicy});
    }
    return cases;
}

// The fixture holds no state; each instance gets its case through GetParam.
class FinalReply : public ::testing::TestWithParam<FinalCase> {};

TEST_P(FinalReply, LandsInItsClass) {
    const FinalCase& c = GetParam();
    // The test compares class names rather than enum values, so a failure prints readable names on
    // both sides, followed by the reply text.
    EXPECT_STREQ(FinalReplyClassName(ClassifyFinalReply(c.reply)), FinalReplyClassName(c.want)) << c.reply;
}

// ValuesIn copies the vector that finalCases returns when the suite is registered; each element
// becomes its own numbered test.
INSTANTIATE_TEST_SUITE_P(All, FinalReply, ::testing::ValuesIn(finalCases()));

// A reply and whether the predicate under test should accept it. Both suites below use this type.
struct MatchCase {
    std::string reply;
    bool want;
};

// Prints only the reply; the expected result shows up in the failed EXPECT_EQ itself.
std::ostream& operator<<(std::ostream& out, const MatchCase& c) { return out << '"' << c.reply << '"'; }

class UnknownRecipient : public ::testing::TestWithParam<MatchCase> {};

TEST_P(UnknownRecipient, IsRecognised) {
    // The reply is also streamed, so the offending text appears next to the mismatch.
    EXPECT_EQ(IsUnknownRecipientReply(GetParam().reply), GetParam().want) << GetParam().reply;
}

// The accepted replies mix 5xx codes with some 4xx and 501/551 codes, so the rule depends on the
// pairing and not on the class of the code. "550 User unknown" is accepted but "450 User unknown"
// is not. "451 4.1.8 Domain of sender address does not resolve" is accepted but "451 4.1.8 Try
// again" is not, so the code alone does not decide either.
INSTANTIATE_TEST_SUITE_P(
    All, UnknownRecipient,
    ::testing::Values(
        MatchCase{"550 5.1.1 <x@firma.example>: Recipient address rejected", true},
        MatchCase{"550 User unknown", true}, MatchCase{"550 Recipient unknown", true},
        MatchCase{"550 No such user here", true}, MatchCase{"550 No such recipient", true},
        MatchCase{"550 x is not a valid mailbox", true}, MatchCase{"550 eTrust SCM for SMTP", true},
        MatchCase{"550 Unknown user", true}, MatchCase{"550 Recipient not allowed", true},
        MatchCase{"550 Recipient not accepted", true}, MatchCase{"550 Recipient rejected", true},
        MatchCase{"550 x cannot receive mail", true}, MatchCase{"550 Address unknown", true},
        MatchCase{"550 Relaying denied", true},
        MatchCase{"550 5.7.1 Requested action not taken: mailbox not available", true},
        MatchCase{"501 Invalid Address", true}, MatchCase{"501 5.1.3 Invalid Address", true},
        MatchCase{"550 Invalid recipient/sender mailing address", true},
        MatchCase{"550 INVALID RECIPIENT", true}, MatchCase{"550 5.7.1 Unable to relay for x", true},
        MatchCase{"550 5.7.1 Relaying denied", true}, MatchCase{"550 5.7.1 Unable to deliver to x", true},
        MatchCase{"550 5.7.1 Unable to relay", true}, MatchCase{"550 5.5.0 no such recipient", true},
        MatchCase{"451 4.1.8 Domain of sender address does not resolve", true},
        MatchCase{"551 This system is not configured to relay mail from x", true},
        MatchCase{"501 This system is not configured to relay mail from x", true},
        MatchCase{"450 x is temporarily unavailable, try later", true},
        MatchCase{"554 x rejected for policy reasons", true}, MatchCase{"550 Blocked", true},
        MatchCase{"550 Recipient not here", true}, MatchCase{"554 Recipient unknown", true},
        MatchCase{"550 Rule imposed mailbox access", true},
        // The code must fit: the same words with another code are no unknown user.
        MatchCase{"450 User unknown", false}, MatchCase{"452 4.5.3 Too many recipients", false},
        MatchCase{"451 4.1.8 Try again", false}, MatchCase{"550 5.7.0 Not allowed", false}));

// A separate predicate for refusals aimed at the sender; it has the same shape as the
// unknown-recipient suite.
class SenderPolicy : public ::testing::TestWithParam<MatchCase> {};

TEST_P(SenderPolicy, IsRecognised) {
    EXPECT_EQ(IsSenderPolicyRefusal(GetParam().reply), GetParam().want) << GetParam().reply;
}

// 501 syntax errors about parameters or the MAIL FROM form count as sender refusals here. Replies
// with the 5.1.8 sender-domain code do not count, and neither does a temporary 451.
INSTANTIATE_TEST_SUITE_P(All, SenderPolicy,
                         ::testing::Values(MatchCase{"554 5.1.0 Sender denied", true},
                                           MatchCase{"501 Blocked by Filter", true},
                                           MatchCase{"554 Sender rejected for policy reasons", true},
                                           MatchCase{"553 sender not allowed", true},
                                           MatchCase{"501 5.5.4 syntax error in parameters", true},
                                           MatchCase{"501 Syntax: MAIL FROM:<address>", true},
                                           MatchCase{"550 5.1.8 Domain of sender does not exist", false},
                                           MatchCase{"553 5.1.8 Bad sender", false},
                                           MatchCase{"451 4.3.0 Try later", false}));

}  // namespace
}  // namespace korvex
