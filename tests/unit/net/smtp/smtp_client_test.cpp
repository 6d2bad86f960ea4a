// The SMTP client conversation against a scripted server: replies read whole,
// a server that hangs up, a QUIT that meets a closed connection.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/ccException.h"
#include "log/Catalogue.h"
#include "net/smtp/SmtpClient.h"
#include "support/ScriptedPeer.h"

namespace korvex {
namespace {

using test::ScriptedPeer;
using P = ScriptedPeer;

TEST(SmtpClient, ReadsMultiLineRepliesWholeAndQuits) {
    ScriptedPeer peer({P::Send("220-first\r\n220 second\r\n"), P::Expect("HELO korvex\\.test"),
                       P::Send("250-hello\r\n250-SIZE 1000\r\n250 HELP\r\n"), P::Expect("QUIT"),
                       P::Send("221 bye\r\n"), P::ExpectClose()});
    SmtpClient client;
    client.Configure(nullptr, nullptr, 5);
    ASSERT_TRUE(client.Connect("127.0.0.1", peer.Port(), ""));
    EXPECT_EQ(client.ReadReply(), "220-first\r\n220 second");
    EXPECT_EQ(client.Helo("korvex.test"), "250-hello\r\n250-SIZE 1000\r\n250 HELP");
    client.Quit();
    peer.Wait();
    EXPECT_THAT(peer.Failures(), ::testing::IsEmpty());
    EXPECT_FALSE(client.IsOpen());
}

TEST(SmtpClient, ServerHangingUpMidReplyIsAClosedConnectionAndQuitStaysQuiet) {
    ScriptedPeer peer({P::Send("220 hi\r\n"), P::Expect("MAIL FROM: <a@b>"), P::Close()});
    SmtpClient client;
    client.Configure(nullptr, nullptr, 5);
    ASSERT_TRUE(client.Connect("127.0.0.1", peer.Port(), ""));
    client.ReadReply();
    try {
        client.Command("MAIL FROM: <a@b>\r\n");
        ADD_FAILURE() << "a reply was read from a closed connection";
    } catch (const ccException& e) {
        EXPECT_EQ(e.Text(), CatalogueText(Text::ConnectionClosed));
    }
    client.Quit();  // must not throw
    peer.Wait();
    EXPECT_THAT(peer.Failures(), ::testing::IsEmpty());
}


}  // namespace
}  // namespace korvex
