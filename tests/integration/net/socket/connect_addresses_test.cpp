// Connect tries every address of a name in the resolver's order, and an
// address that refuses or cannot be reached makes it return false instead of
// throwing. Each case runs in a child with its own /etc/hosts (a bind mount in
// a private mount namespace) and, where routes are changed, its own network
// namespace: the machine's files and network stay untouched.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "base/UniqueFd.h"
#include "base/ccException.h"
#include "net/socket/ccSocket.h"
#include "support/ChildProcess.h"
#include "support/IsolatedChild.h"

namespace korvex {
namespace {

constexpr const char* kName = "multi.korvex.test";
// 127.0.0.3 first: the resolver keeps this order (both are equally near).
const std::string kTwoAddresses = std::string("127.0.0.3 ") + kName + "\n127.0.0.2 " + kName + "\n";

struct ConnectCase {
    const char* name;
    bool ownNetwork;
    std::string hosts;                              // "" = the machine's
    std::vector<std::vector<std::string>> network;  // commands run in the own network namespace
    const char* listenOn;                           // "" = nobody listens on the port
    const char* host;
    const char* want;                               // "connected to ADDRESS" or "false"
};

// A TCP port bound on address (listening when listen): free for the case.
UniqueFd boundSocket(const std::string& address, bool listen, unsigned& port) {
    UniqueFd fd{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, address.c_str(), &local.sin_addr);
    local.sin_port = htons(static_cast<uint16_t>(port));
    socklen_t length = sizeof local;
    if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        (listen && ::listen(fd.get(), 4) != 0) ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &length) != 0)
        throw ccException(errnoText("bind", address));
    port = ntohs(local.sin_port);
    return fd;
}

std::string firstAddressOf(const std::string& host) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0) return "unresolved";
    char text[INET6_ADDRSTRLEN] = "";
    if (list->ai_family == AF_INET)
        ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(list->ai_addr)->sin_addr, text, sizeof text);
    ::freeaddrinfo(list);
    return text;
}

std::string peerOf(int fd) {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    char text[INET_ADDRSTRLEN] = "";
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0)
        ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
    return text;
}

// Runs inside the isolated child.
std::string connectCase(const ConnectCase& c) {
    if (!c.hosts.empty()) {
        test::UseHostsFile(c.hosts);
        if (firstAddressOf(kName) != "127.0.0.3") return "setup: the resolver reordered the addresses";
    }
    for (const auto& command : c.network) {
        const auto result = test::RunCommand(command);
        if (result.exitCode != 0) return "setup: " + command.at(0) + " " + command.at(1) + ": " + result.output;
    }
    // A port nobody listens on, held so that nobody starts to; in its own
    // network namespace the case is alone and any port will do.
    unsigned port = 0;
    const UniqueFd held = *c.listenOn     ? boundSocket(c.listenOn, true, port)
                          : c.ownNetwork ? UniqueFd{}
                                         : boundSocket("127.0.0.1", false, port);
    if (port == 0) port = 2525;
    ccSocket socket;
    socket.SetTimeout(5);
    if (!socket.Create()) return "create failed";
    if (!socket.Connect(c.host, port)) return "false";
    return "connected to " + peerOf(socket.Fd());
}

class ConnectAddresses : public ::testing::TestWithParam<ConnectCase> {};

TEST_P(ConnectAddresses, TriesEveryAddressAndFailsSoftly) {
    const ConnectCase& c = GetParam();
    const test::IsolatedResult result = test::RunIsolated(c.ownNetwork, [&] { return connectCase(c); });
    if (!result.started) GTEST_SKIP() << "no namespaces here: " << result.text;
    EXPECT_EQ(result.text, c.want);
}

using Commands = std::vector<std::vector<std::string>>;
const Commands kLoopbackUp = {{"ip", "link", "set", "lo", "up"}};
// 127.0.0.3 gets a route that answers "No route to host" (EHOSTUNREACH).
const Commands kThreeUnreachable = {{"ip", "link", "set", "lo", "up"},
                                    {"ip", "route", "del", "127.0.0.0/8", "table", "local"},
                                    {"ip", "route", "add", "unreachable", "127.0.0.3"}};
const std::string kUnreachableThenListening = std::string("127.0.0.3 ") + kName + "\n127.0.0.1 " + kName + "\n";

INSTANTIATE_TEST_SUITE_P(
    All, ConnectAddresses,
    ::testing::Values(
        ConnectCase{"SecondAddressTakesTheConnectionWhenTheFirstRefuses", false, kTwoAddresses, {}, "127.0.0.2",
                    kName, "connected to 127.0.0.2"},
        ConnectCase{"EveryAddressRefusingIsFalse", false, kTwoAddresses, {}, "", kName, "false"},
        ConnectCase{"NetworkUnreachableIsFalse", true, "", {}, "", "127.0.0.1", "false"},
        ConnectCase{"HostUnreachableIsFalse", true, "", kThreeUnreachable, "", "127.0.0.3", "false"},
        ConnectCase{"UnreachableFirstAddressIsSkipped", true, kUnreachableThenListening, kThreeUnreachable,
                    "127.0.0.1", kName, "connected to 127.0.0.1"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace korvex
