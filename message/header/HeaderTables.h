#pragma once
// The envelope headers whose values are recipient candidates, each enabled by
// one of the 38 header switches.
#include <span>
#include <string_view>

namespace korvex {

enum class EnvelopeAction {
    Collect,                // value, backslashes as slashes, and one blank
    CollectKeepBackslash,   // the same with backslashes kept
    ReceivedText,           // value to the received text; "for" parsed later
};

struct EnvelopeHeader {
    int headerSwitch;       // 1..38
    std::string_view name;  // upper case
    EnvelopeAction action;
};

// Every (switch, header name) pair; a name under two switches is listed twice
// and so collected once per enabled switch.
std::span<const EnvelopeHeader> EnvelopeHeaders();

// The entries for one upper-case header name, in table order (empty when the
// header is not an envelope header). A binary search: called for every line
// of a header.
std::span<const EnvelopeHeader> EnvelopeHeadersNamed(std::string_view upperName);

// The headers the parser reads for its own fields; Other for the rest.
enum class HeaderKind {
    Other, Identity, Mailer, Subject, From, OtherSender, To, ContentType, ReadReceipt, Sensitivity,
    TargetAddress, References,
};

// What the parser needs to know about a header, looked up once when it starts
// and kept for its continuation lines.
struct HeaderTraits {
    HeaderKind kind = HeaderKind::Other;
    bool sender = false;     // IsSenderHeader
    bool ipExempt = false;   // IsIpExemptHeader
    std::span<const EnvelopeHeader> envelope;  // EnvelopeHeadersNamed
};
HeaderTraits TraitsOfHeader(std::string_view upperName);

// Headers whose values carry addresses of the sender side; the recipient filter
// is not applied to them.
bool IsSenderHeader(std::string_view upperName);

// Headers whose lines are not searched for IPv4 addresses.
bool IsIpExemptHeader(std::string_view upperName);

}  // namespace korvex
