// Protocol lines in the log: sent lines with "> ", received with "< ",
// credentials never in the clear.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "net/socket/ccSocket.h"
#include "support/ScriptedPeer.h"

namespace korvex {
namespace {

using test::ScriptedPeer;

// Keeps every line the socket writes to its logger, so the test can compare the whole log.
class CapturingLogger : public ProtocolLogger {
public:
    void Write(std::string_view text) override { lines.emplace_back(text); }
    std::vector<std::string> lines;
};

struct MaskCase {
    const char* name;
    std::vector<std::pair<std::string, std::string>> exchange;  // sent line, server reply ("" none)
    std::vector<std::string> wantLogged;                        // what the log shows of each sent line
};

class SecretMasking : public ::testing::TestWithParam<MaskCase> {};

// Sent returns each line as it should be logged, without its line end. Replies go to Received
// because masking the bare lines after AUTH LOGIN and AUTHENTICATE depends on what the server
// answered before them.
TEST_P(SecretMasking, LogsCredentialsAsStars) {
    SecretMask mask;
    std::vector<std::string> logged;
    for (const auto& [sent, reply] : GetParam().exchange) {
        logged.push_back(mask.Sent(sent));
        if (!reply.empty()) mask.Received(reply);
    }
    EXPECT_EQ(logged, GetParam().wantLogged);
}

// The password or credential argument becomes eight stars, while the command word, the tag and the
// user name stay. The lower-case pass case shows that commands are matched regardless of case.
INSTANTIATE_TEST_SUITE_P(
    All, SecretMasking,
    ::testing::Values(
        MaskCase{"Pop3User", {{"USER bob\r\n", "+OK\r\n"}, {"PASS s3cret word\r\n", "+OK\r\n"}, {"STAT\r\n", ""}},
                 {"USER bob", "PASS ********", "STAT"}},
        MaskCase{"ImapLogin", {{"a001 LOGIN bob \"pw\"\r\n", "a001 OK\r\n"}, {"a002 SELECT INBOX\r\n", ""}},
                 {"a001 LOGIN bob ********", "a002 SELECT INBOX"}},
        MaskCase{"SmtpAuthPlainInline", {{"AUTH PLAIN AGJvYgBwdw==\r\n", "235 ok\r\n"}, {"MAIL FROM:<a@b>\r\n", ""}},
                 {"AUTH PLAIN ********", "MAIL FROM:<a@b>"}},
        MaskCase{"SmtpAuthLoginContinuations",
                 {{"AUTH LOGIN\r\n", "334 VXNlcm5hbWU6\r\n"}, {"Ym9i\r\n", "334 UGFzc3dvcmQ6\r\n"},
                  {"cHc=\r\n", "235 ok\r\n"}, {"QUIT\r\n", ""}},
                 {"AUTH LOGIN", "********", "********", "QUIT"}},
        MaskCase{"ImapAuthenticate", {{"a1 AUTHENTICATE PLAIN\r\n", "+ \r\n"}, {"AGJvYgBwdw==\r\n", "a1 OK\r\n"}},
                 {"a1 AUTHENTICATE PLAIN", "********"}},
        MaskCase{"LowerCaseCommand", {{"pass s3cret\r\n", ""}}, {"pass ********"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ProtocolLog, ConversationShowsDirectionAndHidesThePassword) {
    // The Expect steps check what the socket really sent, so the real password goes over the wire
    // while only the log shows stars.
    ScriptedPeer peer({ScriptedPeer::Send("+OK ready\r\n"), ScriptedPeer::Expect("USER bob"), ScriptedPeer::Send("+OK\r\n"),
                       ScriptedPeer::Expect("PASS s3cret"), ScriptedPeer::Send("+OK in\r\n"),
                       ScriptedPeer::Expect("QUIT")});
    CapturingLogger logger;
    ccSocket socket;
    socket.SetLogger(&logger);
    socket.SetTimeout(5);
    ASSERT_TRUE(socket.Create());
    ASSERT_TRUE(socket.Connect("127.0.0.1", peer.Port()));
    socket.ReadReply();
    socket.SendLine("USER bob\r\n");
    socket.ReadReply();
    socket.SendLine("PASS s3cret\r\n");
    socket.ReadReply();
    // Logged lines lose their CR LF, and the greeting read before any command is logged as well.
    EXPECT_THAT(logger.lines, ::testing::ElementsAre("< +OK ready", "> USER bob", "< +OK", "> PASS ********", "< +OK in"));
    // enabled belongs to the ProtocolLogger base; with it false, the QUIT line adds nothing and
    // the log stays at five lines.
    logger.enabled = false;
    socket.SendLine("QUIT\r\n");
    EXPECT_EQ(logger.lines.size(), 5u);
}

}  // namespace
}  // namespace korvex
