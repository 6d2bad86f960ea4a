// A message file sent through a real SMTP server arrives as it was stored.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "net/smtp/SendMessageData.h"
#include "net/socket/ccSocket.h"
#include "support/SmtpSinkProcess.h"
#include "support/TestServers.h"

namespace korvex {
namespace {

using ::testing::StartsWith;

// The fixture adds nothing to TestServersTest beyond its setup.
class SmtpRoundTrip : public test::TestServersTest {};

TEST_F(SmtpRoundTrip, DottedLinesAndLongMessagesArriveUnchanged) {
    // The lines are chosen for dot-stuffing. A lone "." would end DATA, and ".." or ".a" lose
    // their first dot if the stuffing is not applied on sending and removed again by the receiver.
    std::string text =
        "From: a@example.org\r\nTo: b@example.org\r\nSubject: dots\r\n\r\n"
        ".\r\n..\r\n.a\r\n.abc\r\n.NET is not a signature\r\n...three\r\n \r\nend of first part\r\n";
    for (int i = 0; text.size() < 3'000'000; ++i)
        text += (i % 5 == 0 ? ".line " : "line ") + std::to_string(i) + " " + std::string(i % 900, 'q') + "\r\n";
    // The text ends with a line that is a single dot, which must arrive as data and not as the end
    // of DATA.
    text += ".\r\n";
    const std::filesystem::path file =
        std::filesystem::temp_directory_path() / ("korvex-roundtrip-" + std::to_string(::getpid()) + ".msg");
    std::ofstream(file, std::ios::binary) << text;

    test::SmtpSinkProcess sink;
    ccSocket socket;
    socket.SetTimeout(30);
    ASSERT_TRUE(socket.Create());
    ASSERT_TRUE(socket.Connect("127.0.0.1", static_cast<unsigned>(sink.port())));
    EXPECT_THAT(socket.ReadReply(), StartsWith("220"));
    socket.SendLine("HELO korvex\r\n");
    EXPECT_THAT(socket.ReadReply(), StartsWith("250"));
    socket.SendLine("MAIL FROM:<a@example.org>\r\n");
    EXPECT_THAT(socket.ReadReply(), StartsWith("250"));
    socket.SendLine("RCPT TO:<b@example.org>\r\n");
    EXPECT_THAT(socket.ReadReply(), StartsWith("250"));
    socket.SendLine("DATA\r\n");
    EXPECT_THAT(socket.ReadReply(), StartsWith("354"));
    // SendMessageData streams the file after the 354 reply. The next 250 shows the sink accepted
    // the end of the data.
    SendMessageData(socket, file.string());
    EXPECT_THAT(socket.ReadReply(), StartsWith("250"));
    socket.SendLine("QUIT\r\n");
    socket.ReadReply();
    std::filesystem::remove(file);

    ASSERT_TRUE(sink.WaitForMessages(1, std::chrono::seconds(10)));
    const auto messages = sink.Messages();
    ASSERT_EQ(messages.size(), 1u);
    // Comparing sizes first gives a readable failure. The bytes are then compared with == so that
    // gtest does not print 3 MB of text when they differ.
    EXPECT_EQ(messages[0].data.size(), text.size());
    EXPECT_TRUE(messages[0].data == text) << "the stored bytes differ from the file";
}

}  // namespace
}  // namespace korvex
