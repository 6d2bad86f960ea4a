#pragma once
// The warning to the postmaster about an outgoing message that failed three
// times: the message itself becomes the attachment of a mail to the
// postmaster, delivered locally like downloaded mail - never back through the
// provider that refused it.
#include <string>

namespace korvex {

class cMessage;

// The block put in front of the message file: To, From, Date, the MIME
// header with boundary, the explanation with lastError, and the part header
// of the attached message. Every line ends in CR LF.
std::string OutgoingWarningHead(const std::string& postmaster, const std::string& boundary,
                                const std::string& lastError, const std::string& dateLine);

// Rewrites message into the warning mail (the head in front, the closing
// boundary after the message) and makes it an inbound message to the
// postmaster: state 0, target address postmaster, attempts and last error
// cleared. boundaryToken is a fresh message number. Throws ccException when
// the file cannot be rewritten (the message is then unchanged).
void TurnIntoWarningMail(cMessage& message, const std::string& postmaster, const std::string& boundaryToken);

}  // namespace korvex
