// The relay server against a client that speaks raw SMTP over loopback: a
// table of conversations with the replies they must get and what the queue
// holds after them; the client address check, the session limit, the
// time-outs and a queue that cannot take the message.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "message/queue/MessageQueue.h"
#include "net/relay/RelayServer.h"
#include "net/socket/Reactor.h"
#include "support/message_TestFolder.h"

namespace korvex {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// A free TCP port on 127.0.0.1 at this moment.
unsigned freePort() {
    // Binding with sin_port still zero lets the kernel pick an unused port, and getsockname reads
    // the chosen one back into address before the socket is closed.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    // sin_port is in network byte order, so ntohs turns it into the plain number that
    // RelaySettings::port and Client expect.
    return ntohs(address.sin_port);
}

// A blocking SMTP client on its own thread.
class Client {
public:
    Client(unsigned port, const char* from = nullptr) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        // With a five-second SO_RCVTIMEO, recv fails after five silent seconds instead of
        // blocking, so a server that never answers ends a test with an empty reply rather than a
        // hang.
        timeval five{5, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &five, sizeof five);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        if (from != nullptr) {
            ::inet_pton(AF_INET, from, &address.sin_addr);
            ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        }
        address.sin_port = htons(static_cast<uint16_t>(port));
        ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
        // The constructor never throws; a failed connect only leaves connected_ false, which tests
        // can check with connected().
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~Client() { ::close(fd_); }
    bool connected() const { return connected_; }
    // MSG_NOSIGNAL makes a send to a connection the server already closed return an error instead
    // of raising SIGPIPE, which would end the whole test process. The result is ignored, and later
    // Reply calls show what happened.
    void Send(const std::string& bytes) { (void)::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
    // One reply, the lines of a multi-line one joined by "|"; "" when the
    // server closed or said nothing for five seconds.
    std::string Reply() {
        std::string reply;
        for (;;) {
            // An empty line means the connection closed or timed out, and whatever was gathered so
            // far is returned.
            const std::string line = readLine();
            if (line.empty()) return reply;
            reply += (reply.empty() ? "" : "|") + line;
            // A '-' as the fourth character marks a continuation line; anything else, or a line
            // shorter than four, ends the reply. For example, 250-tamby, 250-SIZE 52428800 and 250
            // 8BITMIME come back as 250-tamby|250-SIZE 52428800|250 8BITMIME.
            if (line.size() < 4 || line[3] != '-') return reply;
        }
    }
    // Shutting down both directions tells the server the client is gone while keeping fd_ valid;
    // the descriptor itself is closed only in the destructor.
    void Close() {
        ::shutdown(fd_, SHUT_RDWR);
    }

private:
    // Lines are cut from buffer_ first, so replies that arrived together in one recv are handed
    // out one per call. More bytes are read only when no complete CR LF-ended line is buffered.
    std::string readLine() {
        for (;;) {
            const size_t end = buffer_.find("\r\n");
            if (end != std::string::npos) {
                std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 2);
                return line;
            }
            char chunk[4096];
            const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            // A close, an error and the five-second time-out all give an empty string, and the
            // bytes of an unfinished line stay in buffer_.
            if (n <= 0) return {};
            buffer_.append(chunk, static_cast<size_t>(n));
        }
    }
    int fd_ = -1;
    bool connected_ = false;
    std::string buffer_;
};

class RelayFixture : public ::testing::Test {
protected:
    // Every call gets a fresh port and the fixture's folder, and listens only on loopback. adjust
    // runs last, so a test's changes override these defaults before the server is built from them.
    void Open(std::function<void(RelaySettings&)> adjust = {}) {
        settings.port = freePort();
        settings.folder = folder.folder();
        settings.listenAddresses = {"127.0.0.1"};
        if (adjust) adjust(settings);
        // The hand-over callback counts each call. It keeps the messages when acceptQueue is set
        // and otherwise deletes each message's file so nothing stays on disk. Its return value
        // tells the server whether the queue took them.
        server = std::make_unique<RelayServer>(
            settings,
            [this](std::vector<std::unique_ptr<cMessage>> messages) {
                ++commits;
                for (auto& message : messages) {
                    if (!acceptQueue) {
                        message->DeleteFile();
                        continue;
                    }
                    queued.push_back(std::move(message));
                }
                return acceptQueue;
            },
            &folder.namer());
        ASSERT_TRUE(server->Open());
    }
    // Runs the client's part on a thread while this thread serves the relay.
    void Converse(const std::function<void()>& client) {
        // done is atomic because the client thread writes it while this thread reads it.
        std::atomic<bool> done{false};
        std::thread thread([&] {
            client();
            done = true;
        });
        while (!done) Reactor::ForThisThread().Pump(std::chrono::milliseconds(10));
        thread.join();
        // One more pump after the join lets the server handle the client's final bytes and its
        // close before the test inspects the queue and the session count.
        Reactor::ForThisThread().Pump(std::chrono::milliseconds(20));
    }
    // Counts the .msg files left in the folder. Tests compare this with the number queued to show
    // that a message that was not queued leaves no file behind.
    size_t messageFiles() const {
        size_t n = 0;
        for (const auto& entry : std::filesystem::directory_iterator(folder.folder()))
            n += entry.path().extension() == ".msg";
        return n;
    }

    test::MessageTestFolder folder;
    RelaySettings settings;
    std::unique_ptr<RelayServer> server;
    MessageQueue queued;
    // The callback reads this at each hand-over, so setting it after Open still takes effect.
    bool acceptQueue = true;
    int commits = 0;  // hand-overs, each one sync of the queue
};

// One conversation: what the client sends, step by step, and the start of
// the reply each step must get ("" for none: a data line).
struct Step {
    std::string send;
    std::string reply;
};
struct ConversationCase {
    const char* name;
    std::vector<Step> steps;
    size_t queued;               // messages queued afterwards
    std::string file = {};       // the first queued message's file, when checked
    // 50 MiB is 52428800 bytes, the value the server announces with SIZE in the ehlo case.
    long long maxBytes = 50LL * 1024 * 1024;
    size_t maxRecipients = 1000;
};

// These 1001 characters after "HELO " make a 1008-byte command line with its CR LF. The
// line_too_long case expects it to be refused with 500 5.5.2 while the session goes on.
const std::string kLong(1001, 'x');

// Builds a full transaction: greeting, envelope with one recipient, DATA, then the data, whose
// reply must start with end; data_too_large passes 552 there.
std::vector<Step> transaction(const std::string& data, const std::string& end = "250") {
    return {{"HELO client\r\n", "250 tamby"}, {"MAIL FROM:<a@corp.example>\r\n", "250"},
            {"RCPT TO:<b@example.org>\r\n", "250"}, {"DATA\r\n", "354"}, {data, end}};
}

// queued counts messages handed to the queue. file is the stored text with the final dot line
// removed and one leading dot stripped from each line, so ..one and ...two become .one and ..two.
// Only CR LF dot CR LF ends the data, so LF dot LF, CR dot CR and a bare LF before dot CR LF stay
// text, together with the command lines after them. With maxBytes 100, SIZE=101 gets 552 at MAIL,
// and 150 bytes of data get 552 at the end. With maxRecipients 2, the third RCPT gets 452 but the
// message is still queued.
const ConversationCase kConversations[] = {
    {"ehlo_offers_size_and_8bitmime",
     {{"EHLO client\r\n", "250-tamby|250-SIZE 52428800|250 8BITMIME"}, {"QUIT\r\n", "221"}}, 0},
    {"plain_message", transaction("Subject: x\r\n\r\nhello\r\n.\r\n"), 1, "Subject: x\r\n\r\nhello\r\n"},
    {"empty_data_still_queued", transaction(".\r\n"), 1, ""},
    {"dot_stuffing_removed", transaction("..one\r\n...two\r\n.\r\n"), 1, ".one\r\n..two\r\n"},
    {"lf_dot_lf_is_data", transaction("a\r\n\n.\nMAIL FROM:<evil@x.example>\r\n.\r\n"), 1,
     "a\r\n\n.\nMAIL FROM:<evil@x.example>\r\n"},
    {"cr_dot_cr_is_data", transaction("a\r\n\r.\rRCPT TO:<evil@x.example>\r\n.\r\n"), 1,
     "a\r\n\r.\rRCPT TO:<evil@x.example>\r\n"},
    {"bare_lf_before_dot_crlf_is_data", transaction("a\n.\r\nb\r\n.\r\n"), 1, "a\n.\r\nb\r\n"},
    {"lower_case_commands",
     {{"helo c\r\n", "250"}, {"mail from:<A@Corp.Example>\r\n", "250"}, {"rcpt to:<B@x.example>\r\n", "250"},
      {"data\r\n", "354"}, {"x\r\n.\r\n", "250"}},
     1, "x\r\n"},
    {"mail_without_helo", {{"MAIL FROM:<a@corp.example>\r\n", "503"}}, 0},
    {"rcpt_before_mail", {{"HELO c\r\n", "250"}, {"RCPT TO:<b@x.example>\r\n", "503"}}, 0},
    {"data_before_rcpt",
     {{"HELO c\r\n", "250"}, {"DATA\r\n", "503"}, {"MAIL FROM:<a@corp.example>\r\n", "250"}, {"DATA\r\n", "554"}},
     0},
    {"rset_forgets_the_transaction",
     {{"HELO c\r\n", "250"}, {"MAIL FROM:<a@corp.example>\r\n", "250"}, {"RCPT TO:<b@x.example>\r\n", "250"},
      {"RSET\r\n", "250"}, {"DATA\r\n", "503"}, {"NOOP\r\n", "250"}},
     0},
    {"address_without_brackets", {{"HELO c\r\n", "250"}, {"MAIL FROM: a@corp.example\r\n", "501"}}, 0},
    {"unknown_parameter", {{"HELO c\r\n", "250"}, {"MAIL FROM:<a@corp.example> XYZ=1\r\n", "555"}}, 0},
    {"unknown_command", {{"VRFY root\r\n", "500"}, {"STARTTLS\r\n", "500"}}, 0},
    {"line_too_long", {{"HELO " + kLong + "\r\n", "500 5.5.2"}, {"NOOP\r\n", "250"}}, 0},
    {"declared_size_too_large",
     {{"EHLO c\r\n", "250"}, {"MAIL FROM:<a@corp.example> SIZE=101\r\n", "552"}}, 0, "", 100},
    {"data_too_large", transaction(std::string(150, 'y') + "\r\n.\r\n", "552"), 0, "", 100},
    {"too_many_recipients",
     {{"HELO c\r\n", "250"}, {"MAIL FROM:<a@corp.example>\r\n", "250"}, {"RCPT TO:<1@x.example>\r\n", "250"},
      {"RCPT TO:<2@x.example>\r\n", "250"}, {"RCPT TO:<3@x.example>\r\n", "452"}, {"DATA\r\n", "354"},
      {"x\r\n.\r\n", "250"}},
     1, "x\r\n", 50LL * 1024 * 1024, 2},
    {"second_helo_starts_over",
     {{"HELO c\r\n", "250"}, {"MAIL FROM:<a@corp.example>\r\n", "250"}, {"EHLO c\r\n", "250"},
      {"RCPT TO:<b@x.example>\r\n", "503"}},
     0},
    {"closed_during_data",
     {{"HELO c\r\n", "250"}, {"MAIL FROM:<a@corp.example>\r\n", "250"}, {"RCPT TO:<b@x.example>\r\n", "250"},
      {"DATA\r\n", "354"}, {"half a message\r\n", ""}},
     0},
};

class RelayConversation : public RelayFixture, public ::testing::WithParamInterface<ConversationCase> {};

TEST_P(RelayConversation, RepliesAndQueuesAsExpected) {
    const ConversationCase& c = GetParam();
    // Each case sets its own size and recipient limits; all other settings keep the fixture
    // defaults.
    Open([&](RelaySettings& s) {
        s.maxMessageBytes = c.maxBytes;
        s.maxRecipients = c.maxRecipients;
    });
    std::vector<std::string> got, wanted;
    Converse([&] {
        Client client(settings.port);
        // The greeting is read first, so got ends up with one entry more than c.steps, matching
        // wanted.
        got.push_back(client.Reply());
        for (const Step& step : c.steps) {
            client.Send(step.send);
            // A step with no expected reply is a data line. Reading would only wait five seconds
            // for nothing, so an empty string is recorded without reading.
            got.push_back(step.reply.empty() ? "" : client.Reply());
        }
        client.Close();
    });
    // Expected replies are prefixes checked with StartsWith, so an empty one matches whatever was
    // recorded.
    wanted.push_back("220 <Korvex> SMTP outgoing relay Service ready");
    for (const Step& step : c.steps) wanted.push_back(step.reply);
    ASSERT_EQ(got.size(), wanted.size());
    for (size_t i = 0; i < got.size(); ++i)
        EXPECT_THAT(got[i], StartsWith(wanted[i])) << "step " << i << " (" << (i ? c.steps[i - 1].send : "greeting") << ")";
    ASSERT_EQ(queued.size(), c.queued);
    // Nothing of a message that was not queued stays on disk.
    EXPECT_EQ(messageFiles(), c.queued);
    if (c.queued == 0) return;
    EXPECT_EQ(folder.FileOf(*queued.front()), c.file);
    EXPECT_EQ(queued.front()->state, 1);
}

INSTANTIATE_TEST_SUITE_P(All, RelayConversation, ::testing::ValuesIn(kConversations),
                         [](const auto& info) { return std::string(info.param.name); });

// Several commands go out in one write, and one Reply is read per command, with the multi-line
// EHLO answer counting as one. The envelope must keep the sender's letter case, accept BODY and
// SIZE, and keep a recipient without a domain.
TEST_F(RelayFixture, QueuedMessageCarriesTheEnvelopeExactly) {
    Open();
    Converse([&] {
        Client client(settings.port);
        client.Reply();
        // Two commands in one write get two replies: the EHLO list and the MAIL answer.
        client.Send("EHLO c\r\nMAIL FROM:<Anna.Smith@Corp.Example> BODY=8BITMIME SIZE=20\r\n");
        client.Reply();
        client.Reply();
        client.Send("RCPT TO:<First@example.org>\r\nRCPT TO:<postmaster>\r\nDATA\r\n");
        client.Reply();
        client.Reply();
        client.Reply();
        // The final dot and QUIT arrive together and get 250 and then 221.
        client.Send("From: x\r\n\r\nbody\r\n.\r\nQUIT\r\n");
        client.Reply();
        client.Reply();
    });
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0]->senderAddress, "Anna.Smith@Corp.Example");
    EXPECT_EQ(queued[0]->recipients, (std::vector<std::string>{"First@example.org", "postmaster"}));
    // After QUIT and the final pump, no session remains.
    EXPECT_EQ(server->Sessions(), 0u);
}

// While hold is set and released is not, the test thread stops pumping, so both final dot lines
// wait unread in their sockets. The next pump finds both messages ended at once, and a single
// commit shows they were handed over together.
TEST_F(RelayFixture, MessagesEndingTogetherShareOneSyncOfTheQueue) {
    Open();
    std::atomic<bool> hold{false}, released{false}, done{false};
    std::vector<std::string> finals;
    std::thread clients([&] {
        Client one(settings.port), two(settings.port);
        for (Client* c : {&one, &two}) {
            c->Reply();
            for (const char* line : {"HELO c\r\n", "MAIL FROM:<a@corp.example>\r\n", "RCPT TO:<b@x.example>\r\n", "DATA\r\n"}) {
                c->Send(line);
                c->Reply();
            }
        }
        hold = true;  // the server stops reading while both messages end
        // The pause gives the pumping loop time to see hold and stop before the data goes out.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        one.Send("first\r\n.\r\nQUIT\r\n");
        two.Send("second\r\n.\r\nQUIT\r\n");
        // Both sends land before pumping resumes.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        released = true;
        // Replies are read only after the release, since the server answers nothing while it is
        // not pumped.
        finals = {one.Reply(), one.Reply(), two.Reply(), two.Reply()};
        done = true;
    });
    while (!done) {
        if (hold && !released) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        Reactor::ForThisThread().Pump(std::chrono::milliseconds(10));
    }
    clients.join();
    EXPECT_THAT(finals, ::testing::ElementsAre(StartsWith("250"), StartsWith("221"), StartsWith("250"), StartsWith("221")));
    EXPECT_EQ(queued.size(), 2u);
    EXPECT_EQ(commits, 1);
}

TEST_F(RelayFixture, NullSenderOfBouncesIsKept) {
    Open();
    Converse([&] {
        Client client(settings.port);
        client.Reply();
        for (const char* line : {"HELO c\r\n", "MAIL FROM:<>\r\n", "RCPT TO:<b@x.example>\r\n", "DATA\r\n", "x\r\n.\r\n"}) {
            client.Send(line);
            client.Reply();
        }
    });
    ASSERT_EQ(queued.size(), 1u);
    // The empty reverse path of MAIL FROM:<> is accepted and kept as an empty sender.
    EXPECT_EQ(queued[0]->senderAddress, "");
}

TEST_F(RelayFixture, ClientOutsideTheAllowedNetworksIsRefusedAndLogged) {
    Open([](RelaySettings& s) { s.allowedNetworks = "127.0.0.1/32"; });
    std::string reply;
    Converse([&] {
        Client client(settings.port, "127.0.0.2");
        // The TCP connection itself is accepted; the refusal comes as a reply.
        ASSERT_TRUE(client.connected());
        reply = client.Reply();
        client.Send("HELO c\r\n");
        // An empty reply here means the server closed the connection instead of answering HELO.
        EXPECT_EQ(client.Reply(), "") << "the connection must be closed";
    });
    EXPECT_EQ(reply, "554 5.7.1 Access denied");
    EXPECT_TRUE(test::LoggedRecently("connection from 127.0.0.2 refused, not in Advanced\\In_SMTP_Allowed"));
    EXPECT_EQ(server->Sessions(), 0u);
}

TEST_F(RelayFixture, SessionsBeyondTheLimitAreToldToComeBack) {
    // With a limit of one, the first client still holds its session when the second connects,
    // because one stays in scope until the lambda ends.
    Open([](RelaySettings& s) { s.maxSessions = 1; });
    std::string first, second;
    Converse([&] {
        Client one(settings.port);
        first = one.Reply();
        Client two(settings.port);
        second = two.Reply();
    });
    EXPECT_THAT(first, StartsWith("220"));
    EXPECT_THAT(second, StartsWith("421"));
}

TEST_F(RelayFixture, SilentClientIsDroppedAndItsMessageNotQueued) {
    Open();
    auto now = std::chrono::steady_clock::now();
    // The server's clock is frozen at now, so time moves only through the values passed to
    // CheckTimers.
    server->SetClock([&] { return now; });
    std::atomic<bool> inData{false};
    std::string last;
    std::thread clientThread([&] {
        Client client(settings.port);
        client.Reply();
        for (const char* line : {"HELO c\r\n", "MAIL FROM:<a@corp.example>\r\n", "RCPT TO:<b@x.example>\r\n", "DATA\r\n"}) {
            client.Send(line);
            client.Reply();
        }
        client.Send("part of it\r\n");
        // inData is set once the partial data line is sent, and Reply then blocks until the server
        // answers or closes.
        inData = true;
        last = client.Reply();
    });
    while (!inData) Reactor::ForThisThread().Pump(std::chrono::milliseconds(10));
    // A short pump lets the server read the partial line before the timers are checked.
    Reactor::ForThisThread().Pump(std::chrono::milliseconds(50));
    // At 299 s past the frozen time the session is still open, and at 301 s it is dropped, so the
    // limit lies between the two.
    server->CheckTimers(now + std::chrono::seconds(299));
    EXPECT_EQ(server->Sessions(), 1u);
    server->CheckTimers(now + std::chrono::seconds(301));
    // The thread is joined with no further pumping, so the 421 must already go out from inside
    // CheckTimers.
    clientThread.join();
    EXPECT_THAT(last, StartsWith("421 4.4.2"));
    EXPECT_EQ(server->Sessions(), 0u);
    // The partial message is neither queued nor left on disk.
    EXPECT_TRUE(queued.empty());
    EXPECT_EQ(messageFiles(), 0u);
}

TEST_F(RelayFixture, QueueThatCannotTakeTheMessageGetsA451) {
    Open();
    // This is set after Open. The callback reads it at hand-over time, deletes the message's file
    // and reports that the queue did not take it.
    acceptQueue = false;
    std::string reply;
    Converse([&] {
        Client client(settings.port);
        client.Reply();
        for (const char* line : {"HELO c\r\n", "MAIL FROM:<a@corp.example>\r\n", "RCPT TO:<b@x.example>\r\n", "DATA\r\n"}) {
            client.Send(line);
            client.Reply();
        }
        client.Send("x\r\n.\r\n");
        reply = client.Reply();
    });
    // A queue that refused the message gets a temporary 451, and the deleted file leaves the
    // folder empty.
    EXPECT_THAT(reply, StartsWith("451"));
    EXPECT_EQ(messageFiles(), 0u);
}

}  // namespace
}  // namespace korvex
