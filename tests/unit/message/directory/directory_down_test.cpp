// A directory that cannot answer: every question counts as "known" /
// "exists", and a dead directory costs one time-out, not one per recipient.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>

#include "message/directory/LdapMailboxDirectory.h"
#include "support/ScriptedPeer.h"
#include "support/message_TestFolder.h"

namespace korvex {
namespace {
using namespace std::chrono_literals;
using test::ScriptedPeer;

// A loopback port nobody listens on.
unsigned FreePort() {
    // Binds to port 0 on loopback so the kernel picks an unused port, reads it back with
    // getsockname, then closes the socket; with nothing listening there, a connect to that port is
    // refused.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), length);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    // getsockname returns the port in network byte order.
    return ntohs(address.sin_port);
}

// Settings for a directory on a loopback port, with bind credentials and a time-out in seconds
// that defaults to 2.
LdapDirectorySettings At(unsigned port, int timeoutSeconds = 2) {
    LdapDirectorySettings settings;
    settings.uri = "ldap://127.0.0.1:" + std::to_string(port);
    settings.bindDn = "cn=reader,dc=korvex,dc=test";
    settings.bindPassword = "secret-never-logged";
    settings.timeoutSeconds = timeoutSeconds;
    return settings;
}

TEST(LdapDirectoryDown, RefusedConnectionAnswersKnownAndExists) {
    // Nothing listens on the port, so the connection is refused; the 0s delay before a new connect
    // attempt keeps no wait between attempts.
    LdapMailboxDirectory directory(At(FreePort()), 0s);
    EXPECT_TRUE(directory.AddressKnown("nobody@corp.example"));
    EXPECT_TRUE(directory.MailboxExists("nobody@corp.example"));
    // The log names the failed bind call with the URI, while the bind password must appear in none
    // of the recent log lines.
    EXPECT_TRUE(test::LoggedRecently("ldap_sasl_bind_s(ldap://127.0.0.1:", 2));
    EXPECT_FALSE(test::LoggedRecently("secret-never-logged", 5));
}

// Default settings have no URI; both questions are still answered true.
TEST(LdapDirectoryDown, NoUriConfiguredAnswersKnownAndExists) {
    LdapDirectorySettings settings;
    LdapMailboxDirectory directory(settings, 0s);
    EXPECT_TRUE(directory.AddressKnown("nobody@corp.example"));
    EXPECT_TRUE(directory.MailboxExists("nobody@corp.example"));
}

// The peer accepts and stays silent for 5 s; with a 1 s time-out the call must return long before
// that and still answer true.
TEST(LdapDirectoryDown, SilentServerIsGivenUpAfterTheTimeout) {
    ScriptedPeer peer({ScriptedPeer::Sleep(5s)});
    LdapMailboxDirectory directory(At(peer.Port(), 1));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(directory.MailboxExists("nobody@corp.example"));
    const auto took = std::chrono::steady_clock::now() - start;
    // The 4 s limit leaves room above the 1 s time-out but stays below the peer's 5 s silence.
    EXPECT_LT(took, 4s) << "the bind must give up after about the 1 s time-out";
}

// The injected clock moves time without waiting: the first question connects once; within the 60 s
// delay further questions answer true with no new connect; 61 s later the next question connects
// again, as the accepted count shows.
TEST(LdapDirectoryDown, FailedConnectIsNotRetriedBeforeTheDelay) {
    // Each connection is closed at once, before any answer.
    ScriptedPeer peer({{ScriptedPeer::Close()}, {ScriptedPeer::Close()}}, ScriptedPeer::Options{});
    auto now = std::chrono::steady_clock::now();
    LdapMailboxDirectory directory(At(peer.Port()), 60s, [&] { return now; });

    EXPECT_TRUE(directory.AddressKnown("a@corp.example"));
    EXPECT_EQ(peer.Accepted(), 1);
    EXPECT_TRUE(directory.AddressKnown("b@corp.example"));
    EXPECT_TRUE(directory.MailboxExists("c@corp.example"));
    EXPECT_EQ(peer.Accepted(), 1) << "answered without a new attempt within the delay";

    now += 61s;
    EXPECT_TRUE(directory.AddressKnown("d@corp.example"));
    EXPECT_EQ(peer.Accepted(), 2) << "tries again once the delay has passed";
}

}  // namespace
}  // namespace korvex
