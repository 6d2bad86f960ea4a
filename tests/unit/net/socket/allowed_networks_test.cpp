/*
 * Tests three pieces of the viewer's network handling. AllowedNetworks parses a list of IPv4 and
 * IPv6 networks and says whether a peer address lies in one of them. ViewerListenAddresses turns a
 * setting into the addresses to listen on, and LoggableViewerText makes viewer input fit for a log
 * line. Peer addresses reach Contains as the sockaddr_storage built by address().
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <string>

#include "net/socket/AllowedNetworks.h"
#include "net/viewer/ViewerSockets.h"
#include "net/viewer/ccSocket_Viewer.h"

namespace korvex {
namespace {

// Text with a colon is parsed as IPv6, anything else as IPv4. A failed parse counts as a test
// failure, but the zeroed address with only its family set is still returned.
sockaddr_storage address(const std::string& text) {
    sockaddr_storage a{};
    if (text.find(':') != std::string::npos) {
        auto& in6 = reinterpret_cast<sockaddr_in6&>(a);
        in6.sin6_family = AF_INET6;
        EXPECT_EQ(::inet_pton(AF_INET6, text.c_str(), &in6.sin6_addr), 1) << text;
    } else {
        auto& in = reinterpret_cast<sockaddr_in&>(a);
        in.sin_family = AF_INET;
        EXPECT_EQ(::inet_pton(AF_INET, text.c_str(), &in.sin_addr), 1) << text;
    }
    return a;
}

struct PeerCase {
    const char* networks;
    const char* peer;
    bool allowed;
};

class ViewerPeers : public ::testing::TestWithParam<PeerCase> {};

TEST_P(ViewerPeers, AreLetInOnlyFromTheListedNetworks) {
    const AllowedNetworks networks(GetParam().networks);
    EXPECT_EQ(networks.Contains(address(GetParam().peer)), GetParam().allowed)
        << GetParam().peer << " in " << GetParam().networks;
}

INSTANTIATE_TEST_SUITE_P(All, ViewerPeers,
                         ::testing::Values(PeerCase{"127.0.0.0/8 ::1/128", "127.0.0.2", true},
                                           PeerCase{"127.0.0.0/8 ::1/128", "::1", true},
                                           PeerCase{"127.0.0.0/8 ::1/128", "192.168.1.5", false},
                                           PeerCase{"127.0.0.1/32", "127.0.0.2", false},
                                           PeerCase{"127.0.0.1", "127.0.0.1", true},
                                           PeerCase{"127.0.0.0/8", "::ffff:127.0.0.9", true},
                                           PeerCase{"10.0.0.0/9", "10.127.255.255", true},
                                           PeerCase{"10.0.0.0/9", "10.128.0.1", false},
                                           PeerCase{"192.168.0.0/16;10.1.0.0/16", "10.1.200.3", true},
                                           PeerCase{"0.0.0.0/0", "203.0.113.9", true},
                                           PeerCase{"fd00::/8", "fd12::1", true},
                                           PeerCase{"fd00::/8", "fe80::1", false},
                                           PeerCase{"", "127.0.0.1", false},
                                           PeerCase{"127.0.0.1/33", "127.0.0.1", false}));

TEST(AllowedNetworks, NamesWhatIsNoNetwork) {
    const AllowedNetworks networks("127.0.0.1/33, 300.1.1.1 localhost 10.0.0.0/8 1.2.3.4/");
    EXPECT_EQ(networks.Rejected(), (std::vector<std::string>{"127.0.0.1/33", "300.1.1.1", "localhost", "1.2.3.4/"}));
    EXPECT_TRUE(networks.Contains(address("10.9.8.7")));
}

TEST(ViewerListen, DefaultMeansEveryAddressAndLoopbackIsKnown) {
    EXPECT_EQ(ViewerListenAddresses("127.0.0.1"), std::vector<std::string>{"127.0.0.1"});
    // Default, with the spaces around it trimmed, becomes the empty string, which stands for every
    // address.
    EXPECT_EQ(ViewerListenAddresses(" Default ; 192.168.1.2,::1"),
              (std::vector<std::string>{"", "192.168.1.2", "::1"}));
    std::string many;
    for (int i = 1; i <= 25; ++i) many += "127.0.0." + std::to_string(i) + " ";
    // Twenty-five addresses go in, and the result is cut to kMaxListenAddresses.
    EXPECT_EQ(ViewerListenAddresses(many).size(), ViewerSockets::kMaxListenAddresses);
    EXPECT_TRUE(IsLoopbackAddress("127.0.0.1"));
    EXPECT_TRUE(IsLoopbackAddress("::1"));
    EXPECT_FALSE(IsLoopbackAddress(""));
    EXPECT_FALSE(IsLoopbackAddress("192.168.1.2"));
}

TEST(ViewerText, LosesControlCharactersAndIsCut) {
    // ESC, CR and LF are dropped rather than replaced, so viewer text cannot begin a new log line.
    // Text longer than the limit is cut to it and gets "..." appended; text of exactly the limit
    // stays whole.
    EXPECT_EQ(LoggableViewerText("hello\x1b[2J world\r", 100), "hello[2J world");
    EXPECT_EQ(LoggableViewerText("forged\nSat Jan  1: Starte Korvex", 100), "forgedSat Jan  1: Starte Korvex");
    EXPECT_EQ(LoggableViewerText(std::string(600, 'x'), 500), std::string(500, 'x') + "...");
    EXPECT_EQ(LoggableViewerText(std::string(500, 'x'), 500), std::string(500, 'x'));
}

}  // namespace
}  // namespace korvex
