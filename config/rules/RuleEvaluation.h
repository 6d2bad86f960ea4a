#pragma once
// Evaluating distribution rules against one message. The message is seen
// through a plain view (this layer knows no message objects); what a rule
// that fires does to the message is the caller's (RuleDecision says what).
#include <cstdint>
#include <string>
#include <vector>

#include "config/rules/DisRule.h"

namespace korvex {

struct RuleMessageView {
    std::string envelopeText;            // the envelope-recipient header values
    std::string sender;                  // the sender address
    std::string subject;
    std::string attachmentNames;
    std::string filePath;                // the complete message file, CR LF lines
    std::vector<std::string> boundaries; // MIME part boundaries of the message
};

// Whether the condition holds (after Invert). Searches the view's texts or
// reads the message file (IfText, IfHeader). Unknown IFtypes are false before
// inversion. Throws ccException 207 when the file is needed and cannot be
// read: the caller must not take that for either answer.
bool EvaluateCondition(const DisRuleIF& condition, const RuleMessageView& message);

struct RuleDecision {
    bool fired = false;
    bool stop = false;           // Stop_Rule_Processing_here of a rule that fired
    uint32_t action = 0;         // THEN of a rule that fired
    std::string parameter;       // THEN_Parameter
    std::string logText;         // "Regel '...' bewirkte ..."; empty when nothing is done
};

// Evaluates every condition (no short cut) and combines them: AND when
// connected_by is 1 (no conditions: fires), otherwise OR (no conditions:
// never). A condition that cannot be evaluated makes the rule not fire, so
// that no mail is redirected or deleted on a guess; that is logged here.
RuleDecision DecideRule(const DisRule& rule, const RuleMessageView& message);

}  // namespace korvex
