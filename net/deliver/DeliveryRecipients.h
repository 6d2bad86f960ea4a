#pragma once
// Which local addresses a queued message is delivered to.
#include <string>
#include <vector>

#include "config/model/ListRecords.h"

namespace korvex {

class cMessage;

struct RecipientRules {
    std::vector<std::string> localDomains;           // SMTP\Domains
    std::vector<sExchanged_Domain> domainRewrites;   // "@old" becomes "@new"
    std::string unknownUserString;                   // voicemail domain source
};

struct RecipientSelection {
    std::vector<std::string> recipients;  // in order, without duplicates
    bool toPostmaster = false;            // nothing local was found (text 54)
};

// True when address (lower-cased, trimmed) has "@" + domain after its first
// character and the text after that "@" is exactly domain.
bool BelongsToLocalDomain(const std::string& address, const std::string& domain);

// The address with the first matching rewrite pair applied: "@" + old domain
// replaced by "@" + new domain (compared without regard to case).
std::string ApplyDomainRewrites(std::string address, const std::vector<sExchanged_Domain>& rewrites);

// The recipients of message: with use headers, the envelope candidates
// (scanned, passed through the message's recipient filter, lower-cased,
// domain rewrites applied) that lie in a local domain; otherwise the
// addresses of its target address. First occurrence wins. When nothing is
// left, a voicemail notice (subject with "VOICE-Message") goes to the
// extension number at the start of its from text at the voicemail domain;
// failing that, to postmaster (toPostmaster set; postmaster "" yields no
// recipient). Pure: reads the message's fields only.
RecipientSelection SelectRecipients(const cMessage& message, const RecipientRules& rules,
                                    const std::string& postmaster);

// The run of digits at the start of the trimmed from text ("" when none).
std::string ExtensionNumber(const std::string& fromText);

}  // namespace korvex
