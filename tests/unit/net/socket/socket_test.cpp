// The plain connection against a scripted peer on loopback: how received
// bytes become lines, the waits and their timers, and the failures.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <thread>

#include "log/Catalogue.h"
#include "base/ccException.h"
#include "net/socket/ccSocket.h"
#include "support/ScriptedPeer.h"

namespace korvex {
namespace {

using namespace std::chrono_literals;
using test::ScriptedPeer;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// Runs `factor` times faster than real time, so minutes pass in seconds.
class ScaledClock : public SocketClock {
public:
    // start_ is taken at construction, so Now starts at real time and then runs factor times
    // faster. With factor 100, 100 ms of real time reads as 10 s.
    explicit ScaledClock(int factor) : factor_(factor), start_(std::chrono::steady_clock::now()) {}
    TimePoint Now() const override { return start_ + (std::chrono::steady_clock::now() - start_) * factor_; }

private:
    int factor_;
    TimePoint start_;
};

// The catalogue text for an id, compared against what thrownText returns.
std::string catalogue(Text id) { return CatalogueText(id); }

// The catalogue text of the ccException `call` throws, or "" when none.
template <typename Call>
std::string thrownText(Call call) {
    // Only ccException is caught; any other exception escapes and fails the test as an error.
    try {
        call();
    } catch (const ccException& e) {
        return e.Text();
    }
    return {};
}

// An ASSERT_TRUE that fails inside this helper returns from the helper only, not from the calling
// test.
void connectTo(ccSocket& socket, const ScriptedPeer& peer, const std::string& host = "127.0.0.1") {
    ASSERT_TRUE(socket.Create());
    ASSERT_TRUE(socket.Connect(host, peer.Port()));
}

// What the peer sends, in separate writes with a pause between them so the
// client sees them as separate receives, and the lines ReadLine must give
// back before the connection reports closed (99).
struct ReceiveCase {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<std::string> lines;
};

class ReceivedBytes : public ::testing::TestWithParam<ReceiveCase> {};

TEST_P(ReceivedBytes, BecomeLinesOnlyAtCrLf) {
    // Each chunk is followed by a 30 ms pause so that it arrives as its own receive. The final
    // Close makes ReadLine end with ConnectionClosed.
    ScriptedPeer::Script script;
    for (const auto& chunk : GetParam().chunks) {
        script.push_back(ScriptedPeer::Send(chunk));
        script.push_back(ScriptedPeer::Sleep(30ms));
    }
    script.push_back(ScriptedPeer::Close());
    ScriptedPeer peer(script);
    ccSocket socket;
    socket.SetTimeout(10);
    connectTo(socket, peer);

    std::vector<std::string> got;
    std::string error;
    // Lines are read until the first exception. The cap of 20 only ends the loop if the socket
    // keeps returning lines without ever throwing.
    while (error.empty() && got.size() < 20) {
        error = thrownText([&] { got.push_back(socket.ReadLine()); });
    }
    EXPECT_THAT(got, ElementsAreArray(GetParam().lines));
    EXPECT_EQ(error, catalogue(Text::ConnectionClosed));
}

// A line ends only at CR LF, so a lone LF or CR stays inside the line. A NUL byte becomes a space,
// and bytes left after the last CR LF come back once, as a final unterminated line, when the peer
// closes.
INSTANTIATE_TEST_SUITE_P(
    All, ReceivedBytes,
    ::testing::Values(
        ReceiveCase{"NulBecomesBlank", {std::string("a\0b\r\n", 5)}, {"a b\r\n"}},
        ReceiveCase{"LineOverThreeReads", {"+O", "K hel", "lo\r\n"}, {"+OK hello\r\n"}},
        ReceiveCase{"CrAndLfInSeparateReads", {"abc\r", "\ndef\r\n"}, {"abc\r\n", "def\r\n"}},
        ReceiveCase{"ManyLinesInOneRead", {"1\r\n2\r\n3\r\n"}, {"1\r\n", "2\r\n", "3\r\n"}},
        ReceiveCase{"LfOnlyTextIsNeverSplit", {"a\nb\n", "c\n"}, {"a\nb\nc\n"}},
        ReceiveCase{"BareCrStaysInTheLine", {"a\rb\r\n"}, {"a\rb\r\n"}},
        ReceiveCase{"RestAfterLastCrLfComesOnceAtClose", {"one\r\ntw", "o"}, {"one\r\n", "two"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LineBuffer, SplitsTheSameAtEveryChunkBoundary) {
    // The input is 24 bytes: four CR LF lines, one of them holding a NUL, then an unterminated
    // rest. The nested loops cut it into three appends at every pair of positions a <= b, empty
    // appends included, so every place a CR can be parted from its LF is tried.
    const std::string input("l1\r\nl\0ne2\r\n\r\nx\ny\rz\r\nrest", 24);
    const std::vector<std::string> wantLines{"l1\r\n", "l ne2\r\n", "\r\n", "x\ny\rz\r\n"};
    for (size_t a = 0; a <= input.size(); ++a) {
        for (size_t b = a; b <= input.size(); ++b) {
            LineBuffer buffer;
            buffer.Append(std::string_view(input).substr(0, a));
            buffer.Append(std::string_view(input).substr(a, b - a));
            buffer.Append(std::string_view(input).substr(b));
            std::vector<std::string> lines;
            while (buffer.HasLine()) lines.push_back(buffer.TakeLine());
            ASSERT_EQ(lines, wantLines) << "split at " << a << " and " << b;
            ASSERT_EQ(buffer.TakePartial(), "rest") << "split at " << a << " and " << b;
        }
    }
}

// An overlong line comes in pieces of kMaxLine bytes, whatever the chunking;
// a line of exactly kMaxLine characters is no piece.
TEST(LineBuffer, CutsAnOverlongLineIntoPiecesAtEveryChunkBoundary) {
    const size_t cap = LineBuffer::kMaxLine;
    // The 2 * cap + 5 b's come out as two pieces of exactly cap bytes and a last line of five b's
    // plus CR LF. The split points sit near the CR LF after the a's, near the piece boundaries
    // inside the b's, and inside the trailing partial.
    const std::string input = std::string(cap, 'a') + "\r\n" + std::string(2 * cap + 5, 'b') + "\r\nend";
    const std::vector<std::string> wantLines{std::string(cap, 'a') + "\r\n", std::string(cap, 'b'),
                                             std::string(cap, 'b'), "bbbbb\r\n"};
    for (size_t a : {size_t{1}, cap, cap + 1, cap + 2, 2 * cap, 3 * cap + 3, input.size() - 2}) {
        LineBuffer buffer;
        buffer.Append(std::string_view(input).substr(0, a));
        buffer.Append(std::string_view(input).substr(a));
        std::vector<std::string> lines;
        while (buffer.HasLine()) lines.push_back(buffer.TakeLine());
        ASSERT_EQ(lines, wantLines) << "split at " << a;
        EXPECT_FALSE(LineBuffer::IsPiece(lines[0]));
        EXPECT_TRUE(LineBuffer::IsPiece(lines[1]));
        EXPECT_EQ(buffer.TakePartial(), "end");
    }
}

TEST(LineBuffer, IsFullOnlyPastTheQueueLimit) {
    LineBuffer buffer;
    const std::string line(1000, 'x');
    while (!buffer.Full()) buffer.Append(line + "\r\n");
    EXPECT_GT(buffer.LineCount() * 1002, LineBuffer::kMaxQueued);
    EXPECT_LT(buffer.LineCount() * 1002, LineBuffer::kMaxQueued + 2004);
    // Taking two lines is enough to fall back below the limit.
    buffer.TakeLine();
    buffer.TakeLine();
    EXPECT_FALSE(buffer.Full());
}

// A flooding server: draining takes what is there, and no more than the limit.
TEST(DrainLines, TakesAtMostTheLimitAndDoesNotWaitForMore) {
    std::string flood;
    for (int i = 0; i < 500; ++i) flood += "* noise\r\n";
    // The 200 ms wait lets all 500 lines arrive before draining. The 500 ms sleep keeps the
    // connection open, so draining stops at the limit rather than at a close.
    ScriptedPeer peer({ScriptedPeer::Send(flood), ScriptedPeer::Sleep(500ms)});
    ccSocket socket;
    socket.SetTimeout(5);
    connectTo(socket, peer);
    std::this_thread::sleep_for(200ms);
    socket.DrainLines();
    // Drained lines are gone, and the rest stays queued: 500 minus kMaxDrainLines.
    EXPECT_EQ(socket.LineCount(), 500u - ccAbstractSocket::kMaxDrainLines);
}

TEST(ReadReply, SkipsBlankAndShortLines) {
    // The blank line, the all-space line and the short OK are skipped. The leading space and tab
    // are stripped from the reply that follows them.
    ScriptedPeer peer({ScriptedPeer::Send("\r\n   \r\nOK\r\n \t+OK ready\r\n250 next\r\n"), ScriptedPeer::Sleep(300ms)});
    ccSocket socket;
    socket.SetTimeout(5);
    connectTo(socket, peer);
    EXPECT_EQ(socket.ReadReply(), "+OK ready\r\n");
    EXPECT_EQ(socket.ReadReply(), "250 next\r\n");
}

TEST(ReadReply, ThrowsClosedWhenThePeerLeavesWithoutAReply) {
    // The only line sent is blank, so ReadReply keeps waiting until the close and then throws
    // instead of returning that line.
    ScriptedPeer peer({ScriptedPeer::Send("\r\n"), ScriptedPeer::Close()});
    ccSocket socket;
    socket.SetTimeout(5);
    connectTo(socket, peer);
    EXPECT_EQ(thrownText([&] { socket.ReadReply(); }), catalogue(Text::ConnectionClosed));
}

TEST(ReadTimers, SilentPeerEndsTheReadWithTheIdleTimeOut) {
    ScriptedPeer peer({ScriptedPeer::Send("+OK\r\n"), ScriptedPeer::Sleep(3s)});
    ccSocket socket;
    auto clock = std::make_shared<ScaledClock>(100);
    socket.SetClock(clock);
    socket.SetTimeout(10);  // 100 ms of real time
    connectTo(socket, peer);
    EXPECT_EQ(socket.ReadLine(), "+OK\r\n");
    const auto start = clock->Now();
    // After one idle time-out, the next ReadReply waits a full idle period again and throws
    // ReplyTimeout too.
    EXPECT_EQ(thrownText([&] { socket.ReadLine(); }), catalogue(Text::ReplyTimeout));
    EXPECT_EQ(thrownText([&] { socket.ReadReply(); }), catalogue(Text::ReplyTimeout));
    EXPECT_LT(clock->Now() - start, 60s) << "two idle waits of 10 s each";
}

TEST(ReadTimers, TricklingPeerIsCutOffByTheOverallLimitNotTheIdleTimeOut) {
    // One byte every 20 ms of real time, 2 s at the scaled clock: the idle
    // timer of 10 s never runs out, the overall limit of 300 s does.
    ScriptedPeer peer({ScriptedPeer::Trickle(std::string(400, 'x'), 20ms)});
    ccSocket socket;
    auto clock = std::make_shared<ScaledClock>(100);
    socket.SetClock(clock);
    socket.SetTimeout(10);
    connectTo(socket, peer);
    const auto start = clock->Now();
    // 400 bytes at 20 ms each take 8 s of real time, which is 800 s on the scaled clock. The peer
    // is therefore still sending when the 300 s limit ends the read, and it ends with an empty
    // line, not an exception.
    EXPECT_EQ(socket.ReadLine(), "");
    const auto waited = std::chrono::duration_cast<std::chrono::seconds>(clock->Now() - start);
    EXPECT_GE(waited.count(), 300);
    EXPECT_LT(waited.count(), 340);
    socket.Abort();  // lets the peer's remaining bytes go unread
}

TEST(Abort, EndsAWaitingReadAtOnceWithAnEmptyLine) {
    ScriptedPeer peer({ScriptedPeer::Sleep(5s)});
    ccSocket socket;
    socket.SetTimeout(30);
    connectTo(socket, peer);
    // Abort comes from another thread 150 ms into the read. The read and the ReadReply after it
    // both return an empty string at once, long before the 30 s time-out.
    std::thread stopper([&] {
        std::this_thread::sleep_for(150ms);
        socket.Abort();
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(socket.ReadLine(), "");
    EXPECT_EQ(socket.ReadReply(), "");
    stopper.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST(SendLine, AfterThePeerClosedThrowsBeforeSendingAnything) {
    ScriptedPeer peer({ScriptedPeer::Close()});
    ccSocket socket;
    connectTo(socket, peer);
    // Waiting for the peer's script ensures its close has happened before SendLine, which must
    // detect the close and send nothing.
    peer.Wait();
    EXPECT_EQ(thrownText([&] { socket.SendLine("QUIT\r\n"); }), catalogue(Text::ConnectionClosed));
    EXPECT_EQ(peer.ReceivedBytes(), "");
}

TEST(SendLine, SendsALoneLfAsCrLfAndCommandsWhole) {
    const std::string big = "X-Long: " + std::string(300000, 'y') + "\r\n";
    // Expect("") takes the empty line produced from the lone LF, and ReadUntil consumes the large
    // header line. The NOOP answer shows the stream stayed in order.
    ScriptedPeer peer({ScriptedPeer::Expect(""), ScriptedPeer::ReadUntil("\r\n"), ScriptedPeer::Expect("NOOP"),
                       ScriptedPeer::Send("250 ok\r\n")});
    ccSocket socket;
    socket.SetTimeout(10);
    connectTo(socket, peer);
    // SendLine returns the number of bytes written: 2 for the LF sent as CR LF, and the full size
    // for the large line, which goes out whole.
    EXPECT_EQ(socket.SendLine("\n"), 2);
    EXPECT_EQ(socket.SendLine(big), static_cast<int>(big.size()));
    socket.SendLine("NOOP\r\n");
    EXPECT_EQ(socket.ReadReply(), "250 ok\r\n");
    peer.Wait();
    EXPECT_THAT(peer.Failures(), IsEmpty());
    EXPECT_EQ(peer.ReceivedBytes(), "\r\n" + big + "NOOP\r\n");
}

unsigned unusedPort() {
    // Binding to port 0 lets the system pick a free loopback port, which getsockname then reads
    // back.
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), length);
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);  // closed again on return: nobody listens there
}

TEST(Connect, RefusedReturnsFalseAndLeavesTheSocketClosed) {
    ccSocket socket;
    socket.SetTimeout(5);
    ASSERT_TRUE(socket.Create());
    // A refused connection gives a false return, not an exception, and closes the socket, so later
    // sends throw ConnectionClosed.
    EXPECT_FALSE(socket.Connect("127.0.0.1", unusedPort()));
    EXPECT_TRUE(socket.IsClosed());
    EXPECT_EQ(thrownText([&] { socket.SendLine("QUIT\r\n"); }), catalogue(Text::ConnectionClosed));
}

TEST(Connect, UnknownHostCannotBeStarted) {
    ccSocket socket;
    ASSERT_TRUE(socket.Create());
    // A host name that cannot be resolved throws HostUnreachable rather than returning false.
    EXPECT_EQ(thrownText([&] { socket.Connect("no-such-host.invalid", 110); }), catalogue(Text::HostUnreachable));
}

TEST(Connect, ToAListenerThatNeverAcceptsTimesOut) {
    // A listener with a full accept queue drops further connection requests.
    UniqueFd listener(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), length), 0);
    // Backlog 0 plus four non-blocking connects that are never accepted fill the queue. The 50 ms
    // pause lets those connects settle before the test's own connect.
    ASSERT_EQ(::listen(listener.get(), 0), 0);
    ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length);
    std::vector<UniqueFd> fillers;
    for (int i = 0; i < 4; ++i) {
        fillers.emplace_back(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
        ::connect(fillers.back().get(), reinterpret_cast<sockaddr*>(&address), length);
    }
    std::this_thread::sleep_for(50ms);

    ccSocket socket;
    socket.SetClock(std::make_shared<ScaledClock>(10));
    socket.SetTimeout(5);  // 500 ms of real time
    ASSERT_TRUE(socket.Create());
    // The scaled 5 s wait ends in a thrown ConnectTimeout, not a false return.
    EXPECT_EQ(thrownText([&] { socket.Connect("127.0.0.1", ntohs(address.sin_port)); }), catalogue(Text::ConnectTimeout));
}

TEST(Connect, WorksOverIpv6AndByName) {
    ScriptedPeer peer({ScriptedPeer::Send("+OK six\r\n")});
    // peer6 listens on IPv6. The name path through localhost and the literal ::1 path are both
    // exercised.
    ScriptedPeer peer6({{ScriptedPeer::Send("+OK six\r\n")}}, ScriptedPeer::Options{.ipv6 = true});
    ccSocket byName;
    byName.SetTimeout(5);
    connectTo(byName, peer, "localhost");
    EXPECT_EQ(byName.ReadReply(), "+OK six\r\n");
    ccSocket six;
    six.SetTimeout(5);
    connectTo(six, peer6, "::1");
    EXPECT_EQ(six.ReadReply(), "+OK six\r\n");
}

struct BindCase {
    const char* name;
    ConnectionOptions options;
    std::string want;
};
class SourceAddressRule : public ::testing::TestWithParam<BindCase> {};
// Default, an empty setting, and Automatic with nothing chosen yet all give "", meaning no source
// bind. Automatic uses automaticSourceIp once it is set, and any other value is taken as the
// address itself.
TEST_P(SourceAddressRule, ChoosesTheBindAddress) {
    EXPECT_EQ(BindAddressFor(GetParam().options), GetParam().want);
}
INSTANTIATE_TEST_SUITE_P(
    All, SourceAddressRule,
    ::testing::Values(BindCase{"Default", {.sourceIp = "Default"}, ""},
                      BindCase{"Empty", {.sourceIp = ""}, ""},
                      BindCase{"AutomaticNotChosenYet", {.sourceIp = "Automatic"}, ""},
                      BindCase{"AutomaticChosen", {.sourceIp = "Automatic", .automaticSourceIp = "127.0.0.1"}, "127.0.0.1"},
                      BindCase{"Address", {.sourceIp = "127.0.0.1"}, "127.0.0.1"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SourceAddress, BoundConnectionLeavesFromThatAddressAndAForeignOneCannotStart) {
    ScriptedPeer peer({ScriptedPeer::Send("+OK\r\n")});
    ccSocket socket;
    socket.SetTimeout(5);
    ASSERT_TRUE(socket.Create(ConnectionOptions{.sourceIp = "127.0.0.1"}));
    ASSERT_TRUE(socket.Connect("127.0.0.1", peer.Port()));
    sockaddr_in local{};
    socklen_t length = sizeof local;
    ::getsockname(socket.Fd(), reinterpret_cast<sockaddr*>(&local), &length);
    EXPECT_EQ(ntohl(local.sin_addr.s_addr), INADDR_LOOPBACK);

    // 192.0.2.1 (documentation range) is not an address of this machine: bind fails, nothing is sent.
    ccSocket foreign;
    ASSERT_TRUE(foreign.Create(ConnectionOptions{.sourceIp = "192.0.2.1"}));
    // Create still succeeds; the bind failure only shows at Connect, as HostUnreachable.
    EXPECT_EQ(thrownText([&] { foreign.Connect("127.0.0.1", peer.Port()); }), catalogue(Text::HostUnreachable));
}

// A listener and its sessions run on the reactor of the same thread that
// waits in a client read: the wait must keep serving them.
class GreetingSession : public ccSocket {
public:
    // greeted_ limits the greeting to the first OnSend, however often OnSend is called.
    void OnSend(int) override {
        if (!greeted_) SendLine("220 greeting\r\n");
        greeted_ = true;
    }
    void OnReceive(int error) override {
        // The base call fills the line buffer first. Each complete line is then answered with "250
        // got " plus the line, which keeps its own CR LF.
        ccSocket::OnReceive(error);
        while (HasLine()) {
            const std::string line = ReadLine();
            SendLine("250 got " + line);
        }
    }

private:
    bool greeted_ = false;
};

class GreetingListener : public ccSocket {
public:
    void OnAccept(int) override {
        auto session = std::make_unique<GreetingSession>();
        // A session is kept only if Accept succeeds. sessions owns it for the rest of the test, so
        // its events go on being served.
        if (Accept(*session)) sessions.push_back(std::move(session));
    }
    std::vector<std::unique_ptr<GreetingSession>> sessions;
};

TEST(Reactor, ServerSessionsRunWhileAClientOfTheSameThreadWaits) {
    // A listener binds its own port at Create; port 0 would mean "a client".
    const unsigned port = unusedPort();
    GreetingListener bound;
    // Given a port and an address, Create binds a listening socket, and AsyncSelect puts it on the
    // reactor. The client's blocking ReadReply below must therefore dispatch the accept, the
    // greeting and the echo on this same thread.
    ASSERT_TRUE(bound.Create(port, SOCK_STREAM, ccAbstractSocket::kAllEvents, "127.0.0.1"));
    ASSERT_TRUE(bound.Listen());
    bound.AsyncSelect();

    ccSocket client;
    client.SetTimeout(5);
    ASSERT_TRUE(client.Create());
    ASSERT_TRUE(client.Connect("127.0.0.1", port));
    EXPECT_EQ(client.ReadReply(), "220 greeting\r\n");
    client.SendLine("HELO x\r\n");
    EXPECT_EQ(client.ReadReply(), "250 got HELO x\r\n");
    // Exactly one session was accepted, for the one client.
    EXPECT_EQ(bound.sessions.size(), 1u);
}

}  // namespace
}  // namespace korvex
