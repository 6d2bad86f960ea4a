#pragma once
// Provider fix-ups: mail systems known to send message ids that collide
// (scanners, multifunction printers, one provider's placeholder) get a fresh
// Message-ID, or the delivered-message memory would drop them as repeats.
#include <string>

namespace korvex {

class cMessage;

struct FixupSettings {
    std::string messageIdFragment;  // Advanced/Fixup_MessageId_Fragment, "" = unused
    std::string senderAddress;      // Advanced/Fixup_Sender_Address, "" = unused
};

// True when the parsed message needs a new Message-ID: its identity holds
// ".scanner@", "__MESSAGE__ID__" or the configured fragment after its first
// character, its mailer names a "dell mfp", or its sender contains the
// configured address (both compared in lower case).
bool NeedsNewMessageId(const cMessage& message, const FixupSettings& settings);

// Writes "Message-ID: <id>" in place of the message's Message-ID lines (or at
// the end of its header) and makes id its identity. The message file may
// still carry a temporary name, so the id is given.
void RewriteMessageId(cMessage& message, const std::string& id);

}  // namespace korvex
