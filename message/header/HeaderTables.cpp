/*
 * Answers look-ups by upper-case header name against the fixed tables below. On first call,
 * EnvelopeHeadersNamed builds a name-sorted copy of the envelope table and a hash index of spans
 * into that copy. TraitsOfHeader builds, once, a map over every name any table lists, combining
 * its kind, sender flag, IP-exempt flag and envelope entries, so each header costs one hash
 * look-up. The spans it hands out point into the function-local static vector, which lives until
 * the program ends. Unknown names get an empty span or default traits.
 */
#include "message/header/HeaderTables.h"

#include <algorithm>
#include <unordered_map>
#include <vector>

namespace korvex {
namespace {

using A = EnvelopeAction;

// A name under two switches is listed twice, for example X-AF-ENVELOPE-TO under 14 and 32.
// EnvelopeHeadersNamed then returns both entries, so the header is collected once per enabled
// switch. One switch can also cover several names, such as 22 for CC and BCC.
constexpr EnvelopeHeader kEnvelopeHeaders[] = {
    {1, "RECEIVED", A::ReceivedText},
    {2, "DELIVERED-TO", A::Collect},
    {3, "RESENT-TO", A::Collect},
    {4, "X-RESENT-TO", A::CollectKeepBackslash},
    {5, "RCPT-TO", A::Collect},
    {6, "X-RCPT-TO", A::Collect},
    {7, "RESENT-CC", A::Collect},
    {8, "RESENT-BCC", A::Collect},
    {9, "X-ORIGINALLY-TO", A::Collect},
    {10, "X-MDAEMON-DELIVER-TO", A::Collect},
    {11, "ORIGINAL-RECIPIENT", A::Collect},
    {11, "X-ORIGINAL-RECIPIENT", A::Collect},
    {12, "X-WEBDE-FORWARD", A::Collect},
    {13, "ENVELOPE-TO", A::Collect},
    {14, "X-ENVELOPE-TO", A::Collect},
    {14, "X-AF-ENVELOPE-TO", A::Collect},
    {14, "X-DEDE-ENVELOPE-TO", A::Collect},
    {15, "X-ORIGINAL-TO", A::Collect},
    {16, "X-REAL-TO", A::Collect},
    {17, "X-RECIPIENT", A::Collect},
    {18, "X-TO", A::Collect},
    {19, "X-LYRIS", A::Collect},
    {20, "X-APPARENTLY-TO", A::Collect},
    {21, "TO", A::Collect},
    {22, "CC", A::Collect},
    {22, "BCC", A::Collect},
    {23, "X-XS4ALL-TO", A::Collect},
    {24, "X-DELIVERED-TO", A::Collect},
    {25, "X-MAILHUB-APPARENTLY-TO", A::Collect},
    {26, "X-RCPT-ORIGINAL", A::Collect},
    {27, "X-MAILSCANNER-TO", A::Collect},
    {28, "X-KTO", A::Collect},
    {29, "X-POP3BOX-NAME", A::Collect},
    {30, "X-TLSNET-MAILPANEL-TO", A::Collect},
    {31, "X-TSUMCOR-FOR", A::Collect},
    {32, "X-AF-ENVELOPE-TO", A::Collect},
    {33, "X-FORWARDED-TO", A::Collect},
    {33, "X-FORWARDED-FOR", A::Collect},
    {34, "X-RZG-FWD-BY", A::Collect},
    {35, "X-FORWARDED-ORIGINAL-RECIPIENT", A::Collect},
    {36, "X-IMP-TO", A::Collect},
    {37, "X-GREYLIST", A::Collect},
    {38, "X-ORIG-TO", A::Collect},
};

// Every name here also appears in kHeaderKinds, so its traits carry both a kind (From or
// OtherSender) and the sender flag.
constexpr std::string_view kSenderHeaders[] = {"FROM", "REPLY-TO", "SENDER", "ENVELOPE-FROM",
                                               "RETURN-PATH"};
constexpr std::string_view kIpExemptHeaders[] = {"SUBJECT", "X-MAILER", "X-MIMEOLE", "X-ANTIVIR4KEN"};

struct NamedKind {
    std::string_view name;
    HeaderKind kind;
};

// TraitsOfHeader assigns the kind for each matching entry, so if a name were listed twice, the
// last entry would decide.
constexpr NamedKind kHeaderKinds[] = {
    {"MESSAGE-ID", HeaderKind::Identity},
    {"THREAD-INDEX", HeaderKind::Identity},
    {"X-MAILER", HeaderKind::Mailer},
    {"SUBJECT", HeaderKind::Subject},
    {"FROM", HeaderKind::From},
    {"REPLY-TO", HeaderKind::OtherSender},
    {"SENDER", HeaderKind::OtherSender},
    {"ENVELOPE-FROM", HeaderKind::OtherSender},
    {"RETURN-PATH", HeaderKind::OtherSender},
    {"TO", HeaderKind::To},
    {"CONTENT-TYPE", HeaderKind::ContentType},
    {"READ-RECEIPT-TO", HeaderKind::ReadReceipt},
    {"DISPOSITION-NOTIFICATION-TO", HeaderKind::ReadReceipt},
    {"SENSITIVITY", HeaderKind::Sensitivity},
    {"X-KORVEX-TARGETADDRESS", HeaderKind::TargetAddress},
    {"REFERENCES", HeaderKind::References},
};

// An exact, case-sensitive comparison, so callers must pass the name already upper-cased.
template <size_t N>
bool listed(const std::string_view (&list)[N], std::string_view name) {
    return std::find(std::begin(list), std::end(list), name) != std::end(list);
}

}  // namespace

std::span<const EnvelopeHeader> EnvelopeHeaders() { return kEnvelopeHeaders; }

std::span<const EnvelopeHeader> EnvelopeHeadersNamed(std::string_view upperName) {
    // The table grouped by name once (a stable sort keeps a name's entries in
    // table order), then one hash look-up per header.
    static const std::vector<EnvelopeHeader> byName = [] {
        std::vector<EnvelopeHeader> sorted(std::begin(kEnvelopeHeaders), std::end(kEnvelopeHeaders));
        std::stable_sort(sorted.begin(), sorted.end(),
                         [](const EnvelopeHeader& a, const EnvelopeHeader& b) { return a.name < b.name; });
        return sorted;
    }();
    // Each run of equal names in byName becomes one span. For example, X-AF-ENVELOPE-TO gives a
    // span of two entries, switch 14 first and then 32, because the stable sort kept table order.
    // The keys are views of the table's string literals.
    static const std::unordered_map<std::string_view, std::span<const EnvelopeHeader>> index = [] {
        std::unordered_map<std::string_view, std::span<const EnvelopeHeader>> groups;
        for (size_t first = 0; first < byName.size();) {
            size_t last = first;
            while (last < byName.size() && byName[last].name == byName[first].name) ++last;
            groups.emplace(byName[first].name, std::span<const EnvelopeHeader>(byName).subspan(first, last - first));
            first = last;
        }
        return groups;
    }();
    const auto found = index.find(upperName);
    return found == index.end() ? std::span<const EnvelopeHeader>() : found->second;
}
HeaderTraits TraitsOfHeader(std::string_view upperName) {
    // Every name any table knows, with all it says about it: one look-up per
    // header, most of which (X-... by the dozen) are in none of the tables.
    static const std::unordered_map<std::string_view, HeaderTraits> known = [] {
        std::unordered_map<std::string_view, HeaderTraits> map;
        auto add = [&](std::string_view name) {
            HeaderTraits traits;
            for (const NamedKind& entry : kHeaderKinds)
                if (entry.name == name) traits.kind = entry.kind;
            traits.sender = IsSenderHeader(name);
            traits.ipExempt = IsIpExemptHeader(name);
            traits.envelope = EnvelopeHeadersNamed(name);
            // emplace keeps the first insertion when a name comes from several tables (SUBJECT
            // from kHeaderKinds and kIpExemptHeaders). add computes the same traits for a name
            // every time, so the duplicates change nothing.
            map.emplace(name, traits);
        };
        for (const NamedKind& entry : kHeaderKinds) add(entry.name);
        for (std::string_view name : kSenderHeaders) add(name);
        for (std::string_view name : kIpExemptHeaders) add(name);
        for (const EnvelopeHeader& entry : kEnvelopeHeaders) add(entry.name);
        return map;
    }();
    const auto found = known.find(upperName);
    // An unknown name yields kind Other, both flags false and an empty envelope span.
    return found == known.end() ? HeaderTraits{} : found->second;
}

bool IsSenderHeader(std::string_view upperName) { return listed(kSenderHeaders, upperName); }
bool IsIpExemptHeader(std::string_view upperName) { return listed(kIpExemptHeaders, upperName); }

}  // namespace korvex
