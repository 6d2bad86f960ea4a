/*
 * Builds the warning mails sent to the postmaster. WarningText picks the From prefix, the subject
 * and the body lines for a reason, and ComposeWarningMail joins them with the input into one text
 * of header and body lines, each ending in CR LF. NewWarningMessage then writes that text into a
 * new message file addressed to the postmaster. Every reason except MissingFile builds its body
 * through movedBody. The host name completes both the From line and the subject's open "[Server: "
 * bracket.
 */
#include "net/deliver/WarningMails.h"

#include <unistd.h>

#include "base/ccException.h"
#include "message/cMessage.h"

namespace korvex {

namespace {

// Shared by NoSender, RecipientRefused, SpamPolicy, JudgedSpam and Undeliverable. The bracket is
// left open so that ComposeWarningMail can append the host name and "]".
constexpr const char* kBadmailSubject = "WARNING: Korvex moved incoming email to BADMAIL folder [Server: ";

// The body is a greeting, an empty line, the reason lines and then the folder sentence. The
// doubled backslash yields one, so folder "BADMAIL" gives "into the Korvex\BADMAIL folder".
std::vector<std::string> movedBody(const std::vector<std::string>& reasonLines, const std::string& fileName,
                                   const char* folder) {
    std::vector<std::string> body{"Hi, this is your Korvex software", ""};
    body.insert(body.end(), reasonLines.begin(), reasonLines.end());
    body.push_back("Korvex moved the email file " + fileName + " into the Korvex\\" + folder + " folder.");
    body.push_back("You can ignore this message or check out the downloaded mail by double-clicking it open into Outlook.");
    return body;
}

}  // namespace

// Of the input, only fileName is used in most cases. Only SpamPolicy and Undeliverable also quote
// serverReply. MissingFile alone uses the prefix without "Your".
WarningMailText WarningText(WarningReason reason, const WarningMailInput& in) {
    const std::string your = "Your Korvex software on ";
    switch (reason) {
        case WarningReason::MissingFile:
            return {"Korvex software on ", "WARNING: Korvex detected missing Message file [Server: ",
                    {"While downloading an email to the message file " + in.fileName,
                     "the message file suddenly disappeared.", "",
                     "WARNING: This normally means a virus scanner that is active on your Korvex machine found a virus.",
                     "in one of the emails downloaded and deleted the file.",
                     "Please investigate this. We recommend excluding the Korvex folder from your virus scanner to keep this from happening.",
                     "You can also normally ignore this message safely and create an outlook rule to move it to some folder for later reference."}};
        case WarningReason::NoSender:
            return {your, kBadmailSubject,
                    movedBody({"Your Exchange server did not accept an incoming email because it specified no sender email address."},
                              in.fileName, "BADMAIL")};
        case WarningReason::RecipientRefused:
            return {your, kBadmailSubject,
                    movedBody({"Your Exchange server did not accept an incoming email because of the email recipient."},
                              in.fileName, "BADMAIL")};
        case WarningReason::TooLarge:
            return {your, "WARNING: Korvex moved large incoming email to TOOLARGE folder [Server: ",
                    movedBody({"Your SMTP server did not accept an incoming email because of its size."}, in.fileName,
                              "TOOLARGE")};
        case WarningReason::Loop:
            return {your, "WARNING: Korvex moved email to BADMAIL folder [Server: ",
                    movedBody({"Your Exchange/SMTP server did not accept an incoming email because it seems to cause a mail loop."},
                              in.fileName, "BADMAIL")};
        case WarningReason::SpamPolicy:
            return {your, kBadmailSubject,
                    movedBody({"Your Exchange server did not accept an incoming email, probably because of spam content or a blocked IP address in the mail header.",
                               "Exchange error message was: " + in.serverReply},
                              in.fileName, "BADMAIL")};
        case WarningReason::JudgedSpam:
            return {your, kBadmailSubject,
                    movedBody({"Your Exchange server did not accept an incoming email because it is judged to be spam."},
                              in.fileName, "BADMAIL")};
        case WarningReason::Undeliverable:
            return {your, kBadmailSubject,
                    movedBody({"Your Exchange server did not accept an incoming email in several attempts.",
                               "Last reason: " + in.serverReply},
                              in.fileName, "BADMAIL")};
    }
    // Reached only for a value outside the listed enumerators, since every case returns.
    throw ccException("unknown warning reason");
}

// With host name "mx1" and kBadmailSubject, the lines read "From: Your Korvex software on mx1
// <postmaster>" and "Subject: WARNING: Korvex moved incoming email to BADMAIL folder [Server:
// mx1]". The empty line separates the headers from the body.
std::string ComposeWarningMail(const WarningMailText& text, const WarningMailInput& in) {
    std::string mail;
    mail += "To: " + in.postmaster + "\r\n";
    mail += "From: " + text.fromPrefix + in.hostName + " <" + in.postmaster + ">\r\n";
    mail += DateLine(in.now);
    mail += "Subject: " + text.subject + in.hostName + "]\r\n";
    mail += "\r\n";
    for (const std::string& line : text.body) mail += line + "\r\n";
    return mail;
}

std::unique_ptr<cMessage> NewWarningMessage(const WarningMailText& text, const WarningMailInput& in,
                                            const std::string& folder, MessageFileNamer* namer) {
    // The text is appended before MakeDurable is called, so any failure to write it surfaces here
    // as the header's ccException.
    auto message = std::make_unique<cMessage>(folder, namer);
    message->useHeaders = false;
    message->composedHere = true;
    message->targetAddress = in.postmaster;
    message->AppendText(ComposeWarningMail(text, in));
    message->MakeDurable();
    return message;
}

// The buffer is zeroed and one byte short of its size is passed, so the name stays NUL-terminated
// even when gethostname truncates it. Failure or an empty name gives "localhost".
std::string LocalHostName() {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "localhost";
    return name;
}

}  // namespace korvex
