// A POP3S provider that hangs up the TCP connection right after its QUIT
// reply, without a TLS close_notify: the download reads that reply (so the
// deleted message counts as removed) and logs no failure. A handshake that
// fails with SSL_verify 0 is reported without a certificate verify text.
#include <gtest/gtest.h>

#include "log/Catalogue.h"
#include "log/LogWriter.h"
#include "support/DownloadTestSupport.h"
#include "support/TestServers.h"
#include "support/TlsHangUpPeer.h"

namespace korvex {
namespace {

const std::string kMail = "From: a@sender.example\r\nSubject: hang-up\r\nMessage-ID: <hang-up@sender.example>\r\n\r\nHello.\r\n";

struct HangUpCase {
    const char* name;
    bool verify;                   // SSL_verify, against the test CA
    bool demandClientCertificate;  // the handshake fails
    bool wantDownloaded;           // the message is queued and counted as removed
    const char* wantFailure;       // a text of the logged failure (text 46); nullptr: none logged
};

class Pop3TlsHangUp : public test::TestServersTest, public ::testing::WithParamInterface<HangUpCase> {};

TEST_P(Pop3TlsHangUp, QuitReplyIsReadAndOnlyRealFailuresAreLogged) {
    const HangUpCase& c = GetParam();
    const std::string ca = Env().Value("KORVEX_TEST_DIR") + "/ca/";
    test::TlsHangUpPeer peer({.certFile = ca + "server.pem",
                              .keyFile = ca + "server.key",
                              .greeting = "+OK ready\r\n",
                              .replies = {{"USER", "+OK\r\n"},
                                          {"PASS", "+OK\r\n"},
                                          {"CAPA", "-ERR\r\n"},
                                          {"UIDL", "+OK\r\n1 uid-1\r\n.\r\n"},
                                          {"LIST", "+OK\r\n1 " + std::to_string(kMail.size()) + "\r\n.\r\n"},
                                          {"RETR", "+OK\r\n" + kMail + ".\r\n"},
                                          {"DELE", "+OK deleted\r\n"},
                                          {"QUIT", "+OK bye\r\n"}},
                              .hangUpAfter = "QUIT",
                              .demandClientCertificate = c.demandClientCertificate});
    test::DownloadBench bench;
    bench.configuration.CA_File = Env().caFile();
    auto account = test::DownloadBench::Account("alice", "secret", peer.Port(), false, Env().tlsName());
    account.SSL = true;
    account.SSL_verify = c.verify ? 1 : 0;
    // The backlog is capped: the lines of this case are those after its mark.
    const std::string mark = std::string("-- hang-up case ") + c.name;
    LogLine(mark);

    bench.Download(account);
    peer.Wait();

    std::string failure, verifyText;
    const auto backlog = Log().Backlog();
    for (auto line = backlog.rbegin(); line != backlog.rend() && line->find(mark) == std::string::npos; ++line) {
        if (line->find(CatalogueTemplate(Text::DownloadFailed)) != std::string::npos) failure += *line;
        if (line->find("certificate verify failed") != std::string::npos) verifyText += *line;
    }
    EXPECT_EQ(verifyText, "");
    if (c.wantFailure == nullptr)
        EXPECT_EQ(failure, "");
    else
        EXPECT_NE(failure.find(c.wantFailure), std::string::npos) << failure;
    EXPECT_EQ(bench.queue.size(), c.wantDownloaded ? 1u : 0u);
    ASSERT_EQ(bench.uids.size(), c.wantDownloaded ? 1u : 0u);
    if (c.wantDownloaded) {
        EXPECT_TRUE(bench.uids[0].removed) << "the QUIT reply before the hang-up was lost";
    }
}

INSTANTIATE_TEST_SUITE_P(
    All, Pop3TlsHangUp,
    ::testing::Values(HangUpCase{"Verified", true, false, true, nullptr},
                      HangUpCase{"Unverified", false, false, true, nullptr},
                      HangUpCase{"HandshakeFailureWithoutVerifyNamesNoCertificate", false, true, false, "handshake"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace korvex
