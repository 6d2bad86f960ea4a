/*
 * Classifies the local server's SMTP replies with constant rule tables. A rule matches when each
 * of its non-empty parts holds: a prefix, a substring and a second substring. The tables are
 * scanned in declaration order and the first match wins, so where a row stands decides which class
 * a reply gets. ClassifyFinalReply treats a "250" reply as delivered before any table is read and
 * returns Failure when no row matches. The two boolean checks only ask whether any row of their
 * table matches. Every comparison is case-sensitive.
 */
#include "net/deliver/DeliveryReplyRules.h"

#include <algorithm>
#include <span>

namespace korvex {

namespace {

// One rule: every part that is not empty must hold. `start` is compared with
// the beginning of the reply (the server's code and enhanced code); `text` and
// `alsoText` are searched anywhere in it.
template <class Result>
struct ReplyRule {
    // Compared with the reply's beginning; empty means any start. A rule with all three parts
    // empty would match every reply.
    std::string_view start;
    // Searched anywhere in the reply, not only at its start, so a row of "553" also matches a
    // reply that merely mentions 553.
    std::string_view text;
    // A second substring that must also occur; both searches are independent of each other's
    // position.
    std::string_view alsoText;
    // The value handed back for a match: a class for the final-reply table, and always true for
    // the boolean tables.
    Result result;
};

// Example: reply "550 5.1.1 User unknown" with start "5" and text "5.7.1" passes the prefix test
// but fails the text test, so the result is false.
bool ruleMatches(std::string_view reply, std::string_view start, std::string_view text,
                 std::string_view alsoText) {
    // substr clamps its count, so a reply shorter than start gives a shorter string that compares
    // unequal: "55" against "550" fails.
    if (!start.empty() && reply.substr(0, start.size()) != start) return false;
    if (!text.empty() && reply.find(text) == std::string_view::npos) return false;
    if (!alsoText.empty() && reply.find(alsoText) == std::string_view::npos) return false;
    return true;
}

// Returns a pointer into the static table, valid for the whole run, or nullptr. Callers name
// Result explicitly because a plain array does not deduce a span's template argument.
template <class Result>
const ReplyRule<Result>* firstMatch(std::span<const ReplyRule<Result>> rules, std::string_view reply) {
    for (const auto& rule : rules)
        if (ruleMatches(reply, rule.start, rule.text, rule.alsoText)) return &rule;
    return nullptr;
}

using C = FinalReplyClass;
using FinalRule = ReplyRule<FinalReplyClass>;

// In the order that decides. The size and loop texts come first because some
// of them also carry a code of the spam list ("552 5.3.4", "550 5.7.1").
// The general fragments of the spam list ("5.7.1", "550 5", "Blocked by",
// "Virus", "rejected due to") count only in a reply that no more specific
// rule claimed: a "550 5.1.1 User unknown" after DATA is an unknown user and
// a "554 5.1.0" a refused sender, not spam.
constexpr FinalRule kFinalReplyRules[] = {
    {"552 4.3.1", {}, {}, C::TooLarge},
    {{}, "552 Message size", {}, C::TooLarge},
    {{}, "552 Exceeded maximum message size", {}, C::TooLarge},
    {{}, "550 5.7.1 Mail to big", {}, C::TooLarge},
    {{}, "552 5.3.4 Message size exceeds", {}, C::TooLarge},
    {{}, "550 5.7.1 Mail too big", {}, C::TooLarge},
    {{}, "552 5.3.4 Error: message file too big", {}, C::TooLarge},
    {{}, "552 Requested mail action aborted: exceeded storage allocation", {}, C::TooLarge},

    {{}, "Hop count exceeded", {}, C::Loop},
    {{}, "Too many hops", {}, C::Loop},

    {{}, "IP has been found on a block list", {}, C::SpamPolicy},
    {{}, "has been blocked by", {}, C::SpamPolicy},
    {{}, "rejected due to content", {}, C::SpamPolicy},
    {{}, "rejected as spam", {}, C::SpamPolicy},
    {{}, "Missing purported responsible address", {}, C::SpamPolicy},
    {{}, "Sender ID (PRA)", {}, C::SpamPolicy},
    {{}, "Rejected - listed", {}, C::SpamPolicy},
    {{}, "Sender ID", {}, C::SpamPolicy},
    {{}, "Not Permitted", {}, C::SpamPolicy},
    {{}, "Message rejected", {}, C::SpamPolicy},
    {{}, "blocked using", {}, C::SpamPolicy},
    {{}, "External client with IP", {}, C::SpamPolicy},
    {{}, "Mail from IP banned", {}, C::SpamPolicy},
    {{}, "MANUAL BLACKLIST", {}, C::SpamPolicy},
    {{}, "BLOCKED IP", {}, C::SpamPolicy},
    {{}, "SPOOFED IP", {}, C::SpamPolicy},
    {{}, "SPOOFED DOMAIN", {}, C::SpamPolicy},
    {{}, "SPF_FAIL", {}, C::SpamPolicy},
    {{}, "DNS BLACKLIST", {}, C::SpamPolicy},
    {{}, "DNS RHS BLACKLIST", {}, C::SpamPolicy},
    {{}, "SPAM EMAIL", {}, C::SpamPolicy},
    {{}, "550 Your message was not delivered for policy reasons", {}, C::SpamPolicy},
    {{}, "550 5.7.1 Rejected - message has spam signature", {}, C::SpamPolicy},
    {{}, "421 4.1.0 Dropping connection due to an error on this server", {}, C::SpamPolicy},
    {{}, "551 Receive of data is denied", {}, C::SpamPolicy},
    {{}, "500 One or more mail data lines were too long", {}, C::SpamPolicy},
    {{}, "451 Requested action aborted: SMTP server looping detected", {}, C::SpamPolicy},
    {{}, "554 5.7.1", {}, C::SpamPolicy},
    {{}, "Message cannot be accepted", {}, C::SpamPolicy},
    {{}, "552 5.3.4", {}, C::SpamPolicy},
    {{}, "Header size exceeds fixed maximum", {}, C::SpamPolicy},
    {{}, "Receive of data is denied", {}, C::SpamPolicy},
    {{}, "Rejected by eTrust", {}, C::SpamPolicy},
    {{}, "Rejected by CA", {}, C::SpamPolicy},
    {{}, "552 saprouter:", {}, C::SpamPolicy},
    {{}, "Invalid message content", {}, C::SpamPolicy},
    {{}, "Invalid message Content", {}, C::SpamPolicy},
    {{}, "Invalid content", {}, C::SpamPolicy},
    {{}, "invalid content", {}, C::SpamPolicy},
    {{}, "spam rejection", {}, C::SpamPolicy},
    {{}, "######## SPAM EMAIL NOT ACCEPTED", {}, C::SpamPolicy},
    {{}, "######## INVALID RECIPIENT", {}, C::SpamPolicy},
    {{}, "Too many Received: headers", {}, C::SpamPolicy},
    {{}, "This email was rejected", {}, C::SpamPolicy},
    {{}, "appears to be unsolicited", {}, C::SpamPolicy},
    {{}, "violates our security policy", {}, C::SpamPolicy},
    {{}, "email was rejected", {}, C::SpamPolicy},
    {{}, "Administrative prohibition", {}, C::SpamPolicy},
    {{}, "found inside", {}, C::SpamPolicy},
    {{}, "Message is not RFC compliant", {}, C::SpamPolicy},
    {{}, "could not be processed", {}, C::SpamPolicy},
    {{}, "Sender denied", {}, C::SpamPolicy},
    {{}, "Malware found", {}, C::SpamPolicy},
    {{}, "emtpty subject header", {}, C::SpamPolicy},
    {{}, "550 5.1.10 RESOLVER.ADR.RecipientNotFound", {}, C::SpamPolicy},
    {{}, "554 rejecting banned file attachment", {}, C::SpamPolicy},
    {{}, "550 5.7.1 Your message was rejected because it appears to be SPAM", {}, C::SpamPolicy},
    {{}, "554 5.7.105 SenderFilterAgent", {}, C::SpamPolicy},
    {{}, "554-5.7.1 Your mail has been rejected because of spam issues", {}, C::SpamPolicy},
    {{}, "571 Delivery not authorized", {}, C::SpamPolicy},
    {{}, "550 5.7.1 Your IP is on the", {}, C::SpamPolicy},
    {{}, "554-5.7.1 Your mail has been rejected because of spam", {}, C::SpamPolicy},
    {{}, "451 Virus", {}, C::SpamPolicy},

    {{}, "451 4.7.1 Please try again later", {}, C::Temporary},

    {{}, "Requested action not taken: message refused", {}, C::RefusedWhole},
    {{}, "message/partial", {}, C::RefusedWhole},

    {"554 5.1.0", {}, {}, C::SenderRefused},

    {{}, "User unknown", {}, C::UserUnknown},

    // The general fragments: only a permanent refusal ("5" first) carrying
    // one of them and nothing more specific counts as spam or policy.
    {"5", "5.7.1", {}, C::SpamPolicy},
    {"5", "550 5", {}, C::SpamPolicy},
    {"5", "Blocked by", {}, C::SpamPolicy},
    {"5", "Virus", {}, C::SpamPolicy},
    {"5", "rejected due to", {}, C::SpamPolicy},
};

using Rule = ReplyRule<bool>;

// Refused RCPT TO replies that mean "no such recipient".
constexpr Rule kUnknownRecipientRules[] = {
    {"550 5.1.1", {}, {}, true},
    {"550", "User unknown", {}, true},
    {"550", "Recipient unknown", {}, true},
    {"550", "No such user", {}, true},
    {"550", "No such recipient", {}, true},
    {"550", "is not a valid mailbox", {}, true},
    {"550", "eTrust SCM for SMTP", {}, true},
    {"550", "Unknown user", {}, true},
    {"550", "Recipient not allowed", {}, true},
    {"550", "Recipient not accepted", {}, true},
    {"550", "Recipient rejected", {}, true},
    {"550", "cannot receive mail", {}, true},
    {"550", "Address unknown", {}, true},
    {"550", "Relaying denied", {}, true},
    {{}, "550 5.7.1 Requested action not taken: mailbox not available", {}, true},
    {"501", "Invalid Address", {}, true},
    {{}, "501 5.1.3 Invalid Address", {}, true},
    {{}, "550 Invalid recipient/sender mailing address", {}, true},
    {"550", "INVALID RECIPIENT", {}, true},
    {"550 5.7.1", "Unable to relay for", {}, true},
    {"550 5.7.1", "Relaying denied", {}, true},
    {"550 5.7.1", "Unable to deliver to", {}, true},
    {"550 5.7.1", "Unable to relay", {}, true},
    {"550 5.5.0", "no such recipient", {}, true},
    {"451 4.1.8", "does not resolve", {}, true},
    {"551", "This system is not configured to relay mail from", {}, true},
    {"501", "This system is not configured to relay mail from", {}, true},
    {"450", "is temporarily unavailable, try later", {}, true},
    {"554", "rejected for policy reasons", {}, true},
    {{}, "550 Blocked", {}, true},
    {{}, "550 Recipient not here", {}, true},
    {{}, "554 Recipient unknown", {}, true},
    {{}, "550 Rule imposed mailbox access", {}, true},
    {{}, "550 5.7.1 Unable to deliver to", {}, true},
};

// MAIL FROM replies that refuse the sender by policy.
constexpr Rule kSenderPolicyRules[] = {
    {"554 5.1.0", {}, {}, true},
    {{}, "501 Blocked by Filter", {}, true},
    {{}, "554", "rejected for policy reasons", true},
    {{}, "553", "not allowed", true},
    {{}, "501", "syntax", true},
    {{}, "501 Syntax", {}, true},
};

}  // namespace

// Only the first three characters count, so "251" is not positive here; a reply shorter than three
// characters is never positive.
bool IsPositiveCompletion(std::string_view reply) { return reply.substr(0, 3) == "250"; }

FinalReplyClass ClassifyFinalReply(std::string_view reply) {
    // A reply starting with "250" is Delivered whatever text follows it, so no table row can
    // reclassify it.
    if (IsPositiveCompletion(reply)) return C::Delivered;
    // Example: "550 5.1.1 User unknown" passes the size, loop, spam and other rows without a match
    // and reaches the "User unknown" row before the general "550 5" row, so it is UserUnknown and
    // not SpamPolicy. "554 5.1.0 ..." stops at the SenderRefused row unless an earlier spam text
    // occurs in it.
    const FinalRule* rule = firstMatch<FinalReplyClass>(kFinalReplyRules, reply);
    // No matching row gives Failure; the caller then tells a 4xx from a permanent refusal itself.
    return rule ? rule->result : C::Failure;
}

// Any row counts. For example, "550 5.1.1 <x>" matches on its prefix, and "450 ... is temporarily
// unavailable, try later" also counts as unknown.
bool IsUnknownRecipientReply(std::string_view reply) {
    return firstMatch<bool>(kUnknownRecipientRules, reply) != nullptr;
}

// Example: "553 5.7.1 sender not allowed" matches the row with empty start, text "553" and
// also-text "not allowed", so the result is true.
bool IsSenderPolicyRefusal(std::string_view reply) {
    return firstMatch<bool>(kSenderPolicyRules, reply) != nullptr;
}

// The switch names every enumerator; "?" is returned only for a value outside them, such as one
// produced by a cast.
const char* FinalReplyClassName(FinalReplyClass cls) {
    switch (cls) {
        case C::Delivered: return "Delivered";
        case C::TooLarge: return "TooLarge";
        case C::Loop: return "Loop";
        case C::SpamPolicy: return "SpamPolicy";
        case C::Temporary: return "Temporary";
        case C::RefusedWhole: return "RefusedWhole";
        case C::SenderRefused: return "SenderRefused";
        case C::UserUnknown: return "UserUnknown";
        case C::Failure: return "Failure";
    }
    return "?";
}

}  // namespace korvex
