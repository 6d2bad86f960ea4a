#include "message/header/HeaderTables.h"

#include <algorithm>

namespace korvex {
namespace {

using A = EnvelopeAction;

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

constexpr std::string_view kSenderHeaders[] = {"FROM", "REPLY-TO", "SENDER", "ENVELOPE-FROM",
                                               "RETURN-PATH"};
constexpr std::string_view kIpExemptHeaders[] = {"SUBJECT", "X-MAILER", "X-MIMEOLE", "X-ANTIVIR4KEN"};

template <size_t N>
bool listed(const std::string_view (&list)[N], std::string_view name) {
    return std::find(std::begin(list), std::end(list), name) != std::end(list);
}

}  // namespace

std::span<const EnvelopeHeader> EnvelopeHeaders() { return kEnvelopeHeaders; }
bool IsSenderHeader(std::string_view upperName) { return listed(kSenderHeaders, upperName); }
bool IsIpExemptHeader(std::string_view upperName) { return listed(kIpExemptHeaders, upperName); }

}  // namespace korvex
