#pragma once
// One SMTP conversation with the provider that hands over outgoing
// messages in order: connect, TLS as the settings demand, EHLO (HELO for a
// plain server that knows no EHLO), AUTH only over TLS (PLAIN with the
// password, or OAUTHBEARER/XOAUTH2 with an access token taken before
// connecting), then MAIL,
// RCPT, DATA and the file per message. The first failure ends the
// conversation. A refusal of a message counts as a failed attempt
// (thirdNumber) with its text kept (thirdText) when it is permanent (5xx), or
// when it is temporary (4xx) and the message has waited Max_Queue_Days.
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "net/forward/ForwardSettings.h"

namespace korvex {

class ProtocolLogger;
class cMessage;

struct ForwardReport {
    std::vector<cMessage*> sent;    // accepted by the provider, in order
    cMessage* failedMessage = nullptr;  // in transfer when the conversation failed
    bool failed = false;
    bool refusedMessage = false;    // ended by a 5xx for one message (the provider works)
    std::string reason;             // the failure's text
};

class ForwardingSession {
public:
    using Now = std::function<std::time_t()>;

    ForwardingSession(const ForwardSettings& settings, ProtocolLogger* logger, Now now = [] { return std::time(nullptr); });

    // Forwards the messages (state 1) in order until one fails. Never throws:
    // a failure is logged (text 61) and reported. While the OAuth login is
    // set aside (refused grant, logged once) it reports a failure without
    // connecting or logging.
    ForwardReport Run(const std::vector<cMessage*>& messages);

private:
    struct Impl;
    const ForwardSettings& settings_;
    ProtocolLogger* logger_;
    Now now_;
};

// The envelope recipients of an outgoing message: its recipient entries as
// they are, or the addresses the address scanner finds in an entry that is
// more than one address ("Name <a@b>", "a@b, c@d").
std::vector<std::string> EnvelopeRecipients(const cMessage& message);

}  // namespace korvex
