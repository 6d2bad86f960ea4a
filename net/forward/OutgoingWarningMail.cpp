/*
 * Turns an outgoing message that could not be forwarded into a warning mail to the postmaster.
 * OutgoingWarningHead builds the headers and the explanation part. TurnIntoWarningMail flattens
 * the last error into one line, puts that head in front of the message text and closes the
 * multipart after it. It then sets the fields so the message reads as inbound mail composed here,
 * addressed to the postmaster.
 */
#include "net/forward/OutgoingWarningMail.h"

#include "message/cMessage.h"

namespace korvex {

// The head ends with an empty line after the attachment's part headers, so the message text that
// follows opens directly with the attached message's own headers.
std::string OutgoingWarningHead(const std::string& postmaster, const std::string& boundary,
                                const std::string& lastError, const std::string& dateLine) {
    std::string head;
    head += "To: " + postmaster + "\r\n";
    head += "From: Korvex outgoing SMTP<" + postmaster + ">\r\n";
    head += dateLine;
    head += "MIME-Version: 1.0\r\n";
    head += "Content-Type: Multipart/Mixed;\r\n";
    head += "  boundary=\"" + boundary + "\"\r\n";
    head += "Subject: Could not send attached message\r\n";
    head += "\r\n";
    head += "This is a multi-part message in MIME format.\r\n";
    head += "\r\n";
    head += "--" + boundary + "\r\n";
    head += "Content-Type: text/plain;\r\n";
    head += "Content-Transfer-Encoding: 7bit\r\n";
    head += "\r\n";
    head += "The attached message could not be sent. The Korvex SMTP service aborted sending of this message "
            "after 3 unsuccessful attempts.\r\n";
    head += "\r\n";
    head += "This was the error encountered last when sending the message:";
    head += "\r\n";
    head += lastError + "\r\n";
    head += "\r\n";
    head += "--" + boundary + "\r\n";
    head += "Content-Type: message/rfc822;\r\n";
    head += "\tname=\"errormail.eml\"\r\n";
    head += "Content-Transfer-Encoding: 7bit\r\n";
    head += "Content-Disposition: attachment;\r\n";
    head += "\tfilename=\"errormail.eml\"\r\n";
    head += "\r\n";
    return head;
}

void TurnIntoWarningMail(cMessage& message, const std::string& postmaster, const std::string& boundaryToken) {
    // For boundaryToken "1234" the boundary is "------=_NextPart_1234"; each part opens with "--"
    // plus this, and the closing line adds "--" at both ends.
    const std::string boundary = "------=_NextPart_" + boundaryToken;
    // A last error of several reply lines would end the header block early.
    std::string lastError = message.thirdText;
    for (char& c : lastError)
        if (c == '\r' || c == '\n') c = ' ';
    // The text steps run before any field is touched, so a throw from them leaves state, target
    // and sender as they were.
    message.PrependText(OutgoingWarningHead(postmaster, boundary, lastError, DateLine()));
    message.AppendText("--" + boundary + "--\r\n");
    message.MakeDurable();
    message.state = 0;
    message.targetAddress = postmaster;
    message.useHeaders = false;
    message.recipients.clear();
    message.senderAddress = postmaster;
    message.composedHere = true;
    // thirdText can be cleared here because its text was already copied into the head above.
    message.queuedSince = 0;
    message.thirdNumber = 0;
    message.thirdText.clear();
}

}  // namespace korvex
