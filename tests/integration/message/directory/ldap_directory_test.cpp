// The mailbox directory against the private slapd of scripts/test-servers.sh
// (schema with proxyAddresses and msExchMailboxGuid, a root DSE with
// defaultNamingContext; Alice has a mailbox, the contact has none).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "message/directory/LdapMailboxDirectory.h"
#include "support/TestServers.h"
#include "support/message_TestFolder.h"

namespace korvex {
namespace {
using namespace std::chrono_literals;
using test::TestEnv;

// Settings that bind as the reader account from the test environment, with a 3-second timeout.
LdapDirectorySettings Reader(const TestEnv& env) {
    LdapDirectorySettings settings;
    settings.uri = env.ldapUri();
    settings.bindDn = env.ldapBindDn();
    settings.bindPassword = env.ldapBindPw();
    settings.timeoutSeconds = 3;
    return settings;
}

struct AddressCase {
    const char* name;
    std::string address;
    bool known;
    bool mailbox;
};

// The rows with *, parentheses or a backslash expect unknown. Since a failed search counts as
// known, false shows the search ran with those characters taken literally.
const AddressCase kAddresses[] = {
    {"user_primary_address", "alice@corp.example", true, true},
    {"user_alias", "a.liddell@corp.example", true, true},
    {"address_case_does_not_matter", "Alice@Corp.Example", true, true},
    {"contact_without_mailbox", "contact@corp.example", true, false},
    {"unknown_address", "nobody@corp.example", false, false},
    {"wildcard_is_no_wildcard", "*@corp.example", false, false},
    {"wildcard_local_part", "ali*", false, false},
    // unescaped, this would be a bad filter, and a failed search counts as known
    {"closing_parenthesis", "nobody@corp.example)", false, false},
    {"parenthesis_cannot_end_the_filter", "nobody@corp.example)(proxyAddresses=*", false, false},
    {"backslash", "alice\\@corp.example", false, false},
};

// base: "" = found through the root DSE.
struct DirectoryCase {
    AddressCase address;
    // False leaves baseDn empty, so the directory has to find the base through the root DSE.
    bool explicitBase;
};

// gtest calls this to print a case in failure messages.
void PrintTo(const DirectoryCase& c, std::ostream* os) {
    *os << c.address.name << " \"" << c.address.address << "\"" << (c.explicitBase ? " (base given)" : "");
}

class LdapDirectory : public test::TestServersTest, public ::testing::WithParamInterface<DirectoryCase> {};

TEST_P(LdapDirectory, AnswersFromTheDirectory) {
    const auto& c = GetParam();
    LdapDirectorySettings settings = Reader(Env());
    if (c.explicitBase) settings.baseDn = Env().ldapBase();
    LdapMailboxDirectory directory(settings);
    EXPECT_EQ(directory.AddressKnown(c.address.address), c.address.known);
    EXPECT_EQ(directory.MailboxExists(c.address.address), c.address.mailbox);
}

// Each address row appears twice, once with the base found through the root DSE and once with it
// given: 20 cases from the 10 rows.
std::vector<DirectoryCase> AllDirectoryCases() {
    std::vector<DirectoryCase> cases;
    for (const bool explicitBase : {false, true})
        for (const auto& address : kAddresses) cases.push_back({address, explicitBase});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(All, LdapDirectory, ::testing::ValuesIn(AllDirectoryCases()), [](const auto& info) {
    // The suffix keeps the two cases of each address row apart, e.g. user_alias_base_given.
    return std::string{info.param.address.name} + (info.param.explicitBase ? "_base_given" : "_base_from_root_dse");
});

// Every way the question cannot be answered counts as known / exists.
struct FailureCase {
    const char* name;
    void (*spoil)(LdapDirectorySettings&);
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class LdapDirectoryFailure : public test::TestServersTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(LdapDirectoryFailure, AnswersKnownAndExists) {
    LdapDirectorySettings settings = Reader(Env());
    GetParam().spoil(settings);
    LdapMailboxDirectory directory(settings, 0s);
    EXPECT_TRUE(directory.AddressKnown("nobody@corp.example"));
    EXPECT_TRUE(directory.MailboxExists("nobody@corp.example"));
    EXPECT_TRUE(directory.MailboxExists("contact@corp.example"));
}

INSTANTIATE_TEST_SUITE_P(
    All, LdapDirectoryFailure,
    ::testing::Values(
        FailureCase{"wrong_password", [](LdapDirectorySettings& s) { s.bindPassword = "wrong"; }},
        // anonymous may read the root DSE but no entry: the search base is "no such object"
        FailureCase{"anonymous_without_rights",
                    [](LdapDirectorySettings& s) {
                        s.bindDn.clear();
                        s.bindPassword.clear();
                    }},
        FailureCase{"base_that_does_not_exist",
                    [](LdapDirectorySettings& s) { s.baseDn = "ou=Gone,dc=korvex,dc=test"; }},
        FailureCase{"directory_down",
                    [](LdapDirectorySettings& s) { s.uri = "ldap://127.0.0.1:1"; }}),
    [](const auto& info) { return std::string{info.param.name}; });

// A TCP relay in front of slapd whose connections the test can cut, as a
// server does with an idle client.
class CuttableRelay {
public:
    // The address is zero apart from family and host, so bind takes a free port, which getsockname
    // then reads back into port_.
    explicit CuttableRelay(int upstreamPort) : upstreamPort_(upstreamPort) {
        listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ::bind(listen_, reinterpret_cast<sockaddr*>(&address), length);
        ::listen(listen_, 8);
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        // Started last, once listen_ and port_ are set, since run() uses both.
        thread_ = std::thread([this] { run(); });
    }
    // run() sees stop_ within one 20 ms poll. Joining before Cut means the relay thread no longer
    // touches pairs_ when they are closed.
    ~CuttableRelay() {
        stop_ = true;
        thread_.join();
        Cut();
        ::close(listen_);
    }
    int Port() const { return port_; }
    int Accepted() const { return accepted_; }
    // Closes every relayed connection on both sides.
    void Cut() {
        // Taking the lock waits out a relay pass in progress; a poll set built before the cut may
        // still hold these descriptors, and run() then skips them because pairs_ no longer has
        // them.
        std::lock_guard guard(lock_);
        for (auto [client, server] : pairs_) {
            ::close(client);
            ::close(server);
        }
        pairs_.clear();
    }

private:
    // Returns a connected descriptor, or -1 after closing the socket if the connect fails.
    static int ConnectTo(int port) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(port));
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }
    void run() {
        // Each pass rebuilds the poll set from pairs_: slot 0 is the listener, followed by each
        // pair's client and server side.
        while (!stop_) {
            std::vector<pollfd> fds{{listen_, POLLIN, 0}};
            {
                std::lock_guard guard(lock_);
                for (auto [client, server] : pairs_) {
                    fds.push_back({client, POLLIN, 0});
                    fds.push_back({server, POLLIN, 0});
                }
            }
            // The 20 ms timeout bounds how long a stop takes to be seen; the lock is not held
            // while polling, so Cut can run meanwhile.
            if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
            std::lock_guard guard(lock_);
            if (fds[0].revents & POLLIN) {
                const int client = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
                const int server = ConnectTo(upstreamPort_);
                // A client is kept only when the upstream connect works; otherwise both ends are
                // closed, and the client sees its connection end at once.
                if (client >= 0 && server >= 0) {
                    pairs_.push_back({client, server});
                    ++accepted_;
                } else {
                    if (client >= 0) ::close(client);
                    if (server >= 0) ::close(server);
                }
            }
            for (size_t i = 1; i < fds.size(); ++i) {
                // Hang-up and error are handled too, so a side closed by its peer is read, returns
                // 0 or -1 and takes its pair down.
                if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                auto pair = std::find_if(pairs_.begin(), pairs_.end(), [&](auto p) {
                    return p.first == fds[i].fd || p.second == fds[i].fd;
                });
                if (pair == pairs_.end()) continue;  // cut meanwhile
                // Bytes go to the other socket of the same pair.
                const int to = pair->first == fds[i].fd ? pair->second : pair->first;
                char buffer[16384];
                const ssize_t n = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
                // A short or failed send ends the pair like a closed side; MSG_NOSIGNAL keeps a
                // send to a closed socket from raising SIGPIPE.
                if (n <= 0 || ::send(to, buffer, static_cast<size_t>(n), MSG_NOSIGNAL) != n) {
                    ::close(pair->first);
                    ::close(pair->second);
                    pairs_.erase(pair);
                }
            }
        }
    }

    int upstreamPort_;
    int listen_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    // Atomic because the test thread reads it while the relay thread counts.
    std::atomic<int> accepted_{0};
    std::mutex lock_;  // guards pairs_ between the relay thread and Cut()
    std::vector<std::pair<int, int>> pairs_;
    std::thread thread_;
};

class LdapDirectoryConnection : public test::TestServersTest {};

// Ten questions go through the relay; a single accepted connection shows the directory kept and
// reused it.
TEST_F(LdapDirectoryConnection, OneConnectionServesManyQuestions) {
    CuttableRelay relay(Env().Port("LDAP_PORT"));
    LdapDirectorySettings settings = Reader(Env());
    settings.uri = "ldap://127.0.0.1:" + std::to_string(relay.Port());
    LdapMailboxDirectory directory(settings);
    for (int i = 0; i < 5; ++i) {
        EXPECT_TRUE(directory.MailboxExists("alice@corp.example"));
        EXPECT_FALSE(directory.AddressKnown("nobody@corp.example"));
    }
    EXPECT_EQ(relay.Accepted(), 1);
}

TEST_F(LdapDirectoryConnection, LostConnectionIsReplacedWithinTheQuestion) {
    CuttableRelay relay(Env().Port("LDAP_PORT"));
    LdapDirectorySettings settings = Reader(Env());
    settings.uri = "ldap://127.0.0.1:" + std::to_string(relay.Port());
    LdapMailboxDirectory directory(settings);
    // Answered on the first connection; false shows the search ran, since failures answer true.
    EXPECT_FALSE(directory.MailboxExists("contact@corp.example"));

    relay.Cut();
    // false can only come from a search that ran: the question was asked
    // again on a new connection.
    EXPECT_FALSE(directory.MailboxExists("contact@corp.example"));
    // Two accepted connections: the first one, now cut, and the one opened to ask the question
    // again.
    EXPECT_EQ(relay.Accepted(), 2);
}

}  // namespace
}  // namespace korvex
