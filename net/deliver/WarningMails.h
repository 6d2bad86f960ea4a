#pragma once
// The warning mails the service sends to the postmaster: composed as new
// message files and queued, so that the delivery hands them to the local
// server like downloaded mail.
#include <ctime>
#include <memory>
#include <string>
#include <vector>

namespace korvex {

class cMessage;
class MessageFileNamer;

enum class WarningReason {
    MissingFile,       // the message file disappeared
    NoSender,          // no sender: moved to "badmail"
    RecipientRefused,  // recipients refused: moved to "badmail"
    TooLarge,          // too large: moved to "toolarge"
    Loop,              // mail loop: moved to "badmail"
    SpamPolicy,        // refused as spam or by policy: moved to "badmail"
    JudgedSpam,        // refused as a whole: moved to "badmail"
    Undeliverable,     // refused again and again, or queued too long: moved to "badmail"
};

// Everything one warning mail needs besides its reason.
struct WarningMailInput {
    std::string postmaster;
    std::string hostName;
    std::string fileName;     // the message file it is about (new name after a move)
    std::string serverReply;  // the local server's reply, for SpamPolicy and Undeliverable
    std::time_t now = std::time(nullptr);
};

// A composed mail: its subject text (without host name) and body lines
// (without line ends).
struct WarningMailText {
    std::string fromPrefix;  // "Your Korvex software on " or "Korvex software on "
    std::string subject;     // ends in "[Server: "
    std::vector<std::string> body;
};

// The text of the warning for reason.
WarningMailText WarningText(WarningReason reason, const WarningMailInput& input);

// The whole mail as it is written: To, From, Date, Subject, empty line, body;
// every line ends in CR LF.
std::string ComposeWarningMail(const WarningMailText& text, const WarningMailInput& input);

// A new message in folder holding the mail, addressed to the postmaster
// through its target address (use headers off). Throws ccException when the
// file cannot be written.
std::unique_ptr<cMessage> NewWarningMessage(const WarningMailText& text, const WarningMailInput& input,
                                            const std::string& folder, MessageFileNamer* namer);

// This machine's host name ("localhost" when it cannot be read).
std::string LocalHostName();

}  // namespace korvex
