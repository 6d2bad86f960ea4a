#pragma once
// A distribution rule (section Rules\<n>): conditions on a downloaded
// message's recipients, sender, subject, attachment names, text or header,
// combined by AND or OR, and one action - redirect, copy or delete.
// Matching is a plain case-insensitive substring search.
#include <cstdint>
#include <string>
#include <vector>

namespace korvex {

// What a condition searches (IFtype). The old-format white and black lists
// number their entries the same way.
enum DisRuleIFtype : uint32_t {
    IfRecipient = 0,   // the envelope-recipient text, "TO"
    IfSender = 1,      // the sender address, "FROM"
    IfSubject = 2,     // "SUBJECT"
    IfAttachment = 3,  // the attachment file names, "FILENAME"
    IfText = 4,        // the message text from the file, "text"
    IfHeader = 5,      // the header lines of the file, "mail header"
};

// The action (THEN).
enum DisRuleAction : uint32_t { ThenRedirect = 0, ThenCopy = 1, ThenDelete = 2 };

// One condition (Rules\<i>\<j>).
struct DisRuleIF {
    bool Invert = false;
    uint32_t IFtype = IfRecipient;
    std::string IF_Parameter = "unknown";
    bool CheckTextIfSmaller = false;      // IfText only: search only messages below the limit
    uint32_t CheckTextIfSmallerThan = 0;  // that limit in KiB
    bool operator==(const DisRuleIF&) const = default;
};

struct DisRule {
    std::string Name = "noname";
    std::vector<DisRuleIF> conditions;  // stored count nRuleIFs
    uint32_t connected_by = 0;          // 1: AND, anything else: OR
    uint32_t THEN = ThenRedirect;
    std::string THEN_Parameter;         // the address of redirect and copy
    bool Stop_Rule_Processing_here = true;
    bool operator==(const DisRule&) const = default;
};

// "TO", "FROM", ... for an IFtype; "?" for one outside the table.
const char* DisRuleIFtypeWord(uint32_t type);

}  // namespace korvex
