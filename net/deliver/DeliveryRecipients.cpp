/*
 * Works out the local addresses a queued message is delivered to. SelectRecipients takes one of
 * two paths. With use headers set, it scans the envelope candidates, filters and lower-cases each
 * one, applies the first matching domain rewrite and keeps it only when it lies in a configured
 * local domain. Otherwise it scans the target address with no domain check. addOnce keeps the list
 * in first-seen order. When the list stays empty, a voicemail address built from the from text is
 * tried, then the postmaster. The helpers are pure string functions that compare text after
 * trimming and lower-casing.
 */
#include "net/deliver/DeliveryRecipients.h"

#include <algorithm>
#include <cctype>

#include "base/Strings.h"
#include "message/header/AddressScanner.h"
#include "message/header/RecipientFilter.h"
#include "message/cMessage.h"
#include "net/deliver/DeliveryPlaceholders.h"

namespace korvex {

namespace {

// Every comparison in this file goes through this, so case and surrounding spaces never decide a
// match.
std::string lowerTrimmed(std::string_view text) { return LowerCase(Trimmed(text)); }

// True as soon as one configured domain matches; an empty domain list never matches.
bool inAnyLocalDomain(const std::string& address, const std::vector<std::string>& domains) {
    return std::any_of(domains.begin(), domains.end(),
                       [&](const std::string& d) { return BelongsToLocalDomain(address, d); });
}

// Keeps the first occurrence and skips empty strings, so an empty postmaster adds nothing and
// leaves the list empty.
void addOnce(std::vector<std::string>& list, std::string address) {
    if (address.empty()) return;
    if (std::find(list.begin(), list.end(), address) == list.end()) list.push_back(std::move(address));
}

}  // namespace

std::string VoicemailDomain(const std::string& unknownUserString) {
    const std::string value = lowerTrimmed(unknownUserString);
    const size_t at = value.rfind('@');
    return at == std::string::npos ? std::string() : value.substr(at + 1);
}

bool BelongsToLocalDomain(const std::string& address, const std::string& domain) {
    const std::string a = lowerTrimmed(address);
    const std::string d = lowerTrimmed(domain);
    // An empty domain would otherwise make "@" match nearly any address.
    if (d.empty()) return false;
    const std::string needle = "@" + d;
    // "@domain" must stand after the first character and end the address: a
    // domain that only begins with the local one ("example.org.evil") is foreign.
    const size_t pos = a.find(needle, 1);
    return pos != std::string::npos && a.compare(pos + 1, std::string::npos, d) == 0;
}

// Only the first pair whose "@old" occurs is applied, and only at its first occurrence. The
// address itself is not lower-cased here, so the search is case-sensitive unless the caller
// already lower-cased it, as SelectRecipients does.
std::string ApplyDomainRewrites(std::string address, const std::vector<sExchanged_Domain>& rewrites) {
    for (const auto& pair : rewrites) {
        const std::string from = "@" + lowerTrimmed(pair.oldDomain);
        // A pair whose old domain trims to empty gives just "@" and is skipped.
        if (from.size() < 2) continue;
        const size_t pos = address.find(from);
        if (pos == std::string::npos) continue;
        address.replace(pos, from.size(), "@" + lowerTrimmed(pair.newDomain));
        break;
    }
    return address;
}

// Example: " 4711 Voice " gives "4711"; "Voice 4711" gives "" because the digits must come first.
std::string ExtensionNumber(const std::string& fromText) {
    const std::string from = lowerTrimmed(fromText);
    size_t n = 0;
    while (n < from.size() && std::isdigit(static_cast<unsigned char>(from[n]))) ++n;
    return from.substr(0, n);
}

RecipientSelection SelectRecipients(const cMessage& message, const RecipientRules& rules,
                                    const std::string& postmaster) {
    RecipientSelection result;
    // Header path: only candidates in a local domain survive, after the filter and the rewrite, so
    // a foreign address that is rewritten into a local domain is kept.
    if (message.useHeaders) {
        for (const std::string& scanned : ScanAddresses(message.envelopeCandidates)) {
            std::string candidate = lowerTrimmed(FilterRecipient(
                scanned, message.filterStartOn, message.filterStart, message.filterEndOn, message.filterEnd));
            candidate = ApplyDomainRewrites(std::move(candidate), rules.domainRewrites);
            if (inAnyLocalDomain(candidate, rules.localDomains)) addOnce(result.recipients, candidate);
        }
    } else {
        // Target path: the addresses are taken as they are, with no rewrite and no local-domain
        // check.
        for (const std::string& address : ScanAddresses(message.targetAddress))
            addOnce(result.recipients, lowerTrimmed(address));
    }
    if (result.recipients.empty() && message.subject.find(kVoicemailSubjectMark) != std::string::npos) {
        const std::string extension = ExtensionNumber(message.fromText);
        const std::string domain = VoicemailDomain(rules.unknownUserString);
        if (!extension.empty() && !domain.empty()) {
            const std::string address = extension + "@" + domain;
            if (inAnyLocalDomain(address, rules.localDomains)) addOnce(result.recipients, address);
        }
    }
    // toPostmaster is set even when the postmaster is empty; in that case recipients stays empty
    // and the caller must handle it.
    if (result.recipients.empty()) {
        result.toPostmaster = true;
        addOnce(result.recipients, lowerTrimmed(postmaster));
    }
    return result;
}

}  // namespace korvex
