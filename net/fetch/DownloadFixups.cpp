/*
 * Decides whether a parsed message needs a fresh Message-ID and writes one. The tests read the
 * identity, the mailer and the sender address. The rewrite clears the identity before setting the
 * header, so the identity is collected again from the new line.
 */
#include "net/fetch/DownloadFixups.h"

#include <algorithm>
#include <cctype>

#include "base/Strings.h"
#include "message/cMessage.h"

namespace korvex {
namespace {

// A match at position 0 does not count, and an empty part never matches, so an unset fragment
// setting flags nothing.
bool containsAfterFirst(const std::string& text, const std::string& part) {
    if (part.empty()) return false;
    const size_t at = text.find(part);
    return at != std::string::npos && at > 0;
}

}  // namespace

bool NeedsNewMessageId(const cMessage& message, const FixupSettings& settings) {
    const std::string& identity = message.messageIdentity;
    if (containsAfterFirst(identity, ".scanner@") || containsAfterFirst(identity, "__MESSAGE__ID__")) return true;
    if (LowerCase(message.mailer).find("dell mfp") != std::string::npos) return true;
    if (containsAfterFirst(identity, settings.messageIdFragment)) return true;
    return !settings.senderAddress.empty() &&
           LowerCase(message.senderAddress).find(LowerCase(settings.senderAddress)) != std::string::npos;
}

void RewriteMessageId(cMessage& message, const std::string& id) {
    // The rewrite runs every line through the parser again, which collects the
    // identity anew from the new header line.
    message.messageIdentity.clear();
    message.SetHeader("Message-ID", id);
}

}  // namespace korvex
