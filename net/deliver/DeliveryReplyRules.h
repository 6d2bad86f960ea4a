#pragma once
// How the delivery reads the local server's refusals: the class of the final
// reply after the message data, the unknown-recipient replies to RCPT TO and
// the sender refusals by policy to MAIL FROM. Each is a table of rules tried
// in order; the first rule that matches decides.
#include <string_view>

namespace korvex {

enum class FinalReplyClass {
    Delivered,      // 250
    TooLarge,       // moved to "toolarge"
    Loop,           // mail loop: moved to "badmail"
    SpamPolicy,     // refused as spam or by policy: React_on_Exchange_Err2
    Temporary,      // try again in the next cycle
    RefusedWhole,   // message refused as a whole: React_on_Exchange_Err2
    SenderRefused,  // sender refused: the message is dropped
    UserUnknown,    // React_on_Exchange_Err1
    Failure,        // anything else: ends the pass as an error
};

// The class of the server's reply to the end of the message data. Patterns
// are case-sensitive substrings unless the rule compares the reply's start.
FinalReplyClass ClassifyFinalReply(std::string_view reply);

// True when a refused RCPT TO reply says the recipient is unknown (logged
// with text 252 instead of 57).
bool IsUnknownRecipientReply(std::string_view reply);

// True when a refused MAIL FROM reply refuses the sender by policy: the
// message goes to "badmail" without a second try.
bool IsSenderPolicyRefusal(std::string_view reply);

// True when the reply code is 250.
bool IsPositiveCompletion(std::string_view reply);

// The display name of a class, for test output and logs.
const char* FinalReplyClassName(FinalReplyClass cls);

}  // namespace korvex
