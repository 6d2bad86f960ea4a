// The warning mails to the postmaster, byte for byte.
#include <gtest/gtest.h>

#include "message/cMessage.h"
#include "net/deliver/WarningMails.h"
#include "support/message_TestFolder.h"

namespace korvex {
namespace {

// Shared fixed input for every test. The time is a fixed local value, so the Date header comes out
// the same on each run; the file name ends up quoted in the body.
WarningMailInput input() {
    WarningMailInput in;
    in.postmaster = "postmaster@firma.example";
    in.hostName = "mailhost";
    in.fileName = "/srv/korvex/toolarge/2016030300000005.eml";
    in.serverReply = "554 5.7.1 Rejected by policy";
    in.now = test::LocalTime(2016, 3, 3, 14, 5, 9);
    return in;
}

// The whole mail is compared byte for byte: CRLF line ends, one empty line between the headers and
// the body, a Date with no zone, and a single backslash in Korvex\TOOLARGE (doubled only in the
// C++ literal). The host name appears both in the From display name and in the subject.
TEST(WarningMails, TooLargeNoticeHasTheFixedHeaderAndBody) {
    const WarningMailInput in = input();
    EXPECT_EQ(ComposeWarningMail(WarningText(WarningReason::TooLarge, in), in),
              "To: postmaster@firma.example\r\n"
              "From: Your Korvex software on mailhost <postmaster@firma.example>\r\n"
              "Date: Thu, 03 Mar 2016 14:05:09\r\n"
              "Subject: WARNING: Korvex moved large incoming email to TOOLARGE folder [Server: mailhost]\r\n"
              "\r\n"
              "Hi, this is your Korvex software\r\n"
              "\r\n"
              "Your SMTP server did not accept an incoming email because of its size.\r\n"
              "Korvex moved the email file /srv/korvex/toolarge/2016030300000005.eml into the Korvex\\TOOLARGE folder.\r\n"
              "You can ignore this message or check out the downloaded mail by double-clicking it open into Outlook.\r\n");
}

// The missing-file notice drops "Your" from the From display name. It is checked by substring, so
// only the From line and the subject-through-reason block are pinned; the subject is followed
// directly by the empty line and then the body.
TEST(WarningMails, MissingFileNoticeUsesItsOwnFromLine) {
    WarningMailInput in = input();
    in.fileName = "2016030300000007.msg";
    const std::string mail = ComposeWarningMail(WarningText(WarningReason::MissingFile, in), in);
    EXPECT_NE(mail.find("From: Korvex software on mailhost <postmaster@firma.example>\r\n"), std::string::npos) << mail;
    EXPECT_NE(mail.find("Subject: WARNING: Korvex detected missing Message file [Server: mailhost]\r\n\r\n"
                        "While downloading an email to the message file 2016030300000007.msg\r\n"
                        "the message file suddenly disappeared.\r\n\r\n"),
              std::string::npos)
        << mail;
}

// subject is the exact value of WarningMailText::subject. It stops at "[Server: ", and in the
// composed TooLarge mail the host name and "]" follow it. reasonLine is the expected third body
// line.
struct ReasonCase {
    WarningReason reason;
    const char* subject;
    const char* reasonLine;
};

class WarningReasons : public ::testing::TestWithParam<ReasonCase> {};

TEST_P(WarningReasons, CarryTheirSubjectAndReasonLine) {
    const WarningMailInput in = input();
    const WarningMailText text = WarningText(GetParam().reason, in);
    EXPECT_EQ(text.subject, GetParam().subject);
    // ASSERT, not EXPECT, so a short body ends the test before body[2] would read out of range.
    ASSERT_GE(text.body.size(), 3u);
    EXPECT_EQ(text.body[2], GetParam().reasonLine);
}

// Loop is the only reason whose subject lacks "incoming" and whose line names the Exchange/SMTP
// server; every other reason here shares one subject.
INSTANTIATE_TEST_SUITE_P(
    All, WarningReasons,
    ::testing::Values(
        ReasonCase{WarningReason::NoSender, "WARNING: Korvex moved incoming email to BADMAIL folder [Server: ",
                   "Your Exchange server did not accept an incoming email because it specified no sender email address."},
        ReasonCase{WarningReason::RecipientRefused, "WARNING: Korvex moved incoming email to BADMAIL folder [Server: ",
                   "Your Exchange server did not accept an incoming email because of the email recipient."},
        ReasonCase{WarningReason::Loop, "WARNING: Korvex moved email to BADMAIL folder [Server: ",
                   "Your Exchange/SMTP server did not accept an incoming email because it seems to cause a mail loop."},
        ReasonCase{WarningReason::SpamPolicy, "WARNING: Korvex moved incoming email to BADMAIL folder [Server: ",
                   "Your Exchange server did not accept an incoming email, probably because of spam content or a blocked IP address in the mail header."},
        ReasonCase{WarningReason::JudgedSpam, "WARNING: Korvex moved incoming email to BADMAIL folder [Server: ",
                   "Your Exchange server did not accept an incoming email because it is judged to be spam."}));

TEST(WarningMails, SpamNoticeQuotesTheServerReply) {
    const WarningMailInput in = input();
    const WarningMailText text = WarningText(WarningReason::SpamPolicy, in);
    // The server reply from the input is quoted unchanged after a fixed prefix.
    EXPECT_EQ(text.body[3], "Exchange error message was: 554 5.7.1 Rejected by policy");
    EXPECT_EQ(text.body[4], "Korvex moved the email file " + in.fileName + " into the Korvex\\BADMAIL folder.");
}

// NewWarningMessage writes the composed text into a file named by the folder's namer and queues
// it. The test expects useHeaders off and the postmaster as the target. The sender is only
// searched for the address, since it may carry more text around it.
TEST(WarningMails, QueuedMessageGoesToThePostmasterByItsTarget) {
    test::MessageTestFolder folder;
    const WarningMailInput in = input();
    auto message = NewWarningMessage(WarningText(WarningReason::Loop, in), in, folder.folder(), &folder.namer());
    EXPECT_FALSE(message->useHeaders);
    EXPECT_EQ(message->targetAddress, "postmaster@firma.example");
    EXPECT_EQ(folder.FileOf(*message), ComposeWarningMail(WarningText(WarningReason::Loop, in), in));
    EXPECT_NE(message->senderAddress.find("postmaster@firma.example"), std::string::npos);
}

}  // namespace
}  // namespace korvex
