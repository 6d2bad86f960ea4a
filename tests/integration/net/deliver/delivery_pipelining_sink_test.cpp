// The pipelined envelope against real servers on loopback: the test sink
// (aiosmtpd, PIPELINING listed or not) and Postfix's smtp-sink (pipelining
// or not, -p), each recipient arriving exactly once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "base/UniqueFd.h"
#include "message/cMessage.h"
#include "support/ChildProcess.h"
#include "support/DeliveryTestSupport.h"
#include "support/SmtpSinkProcess.h"
#include "support/TempFolder.h"

namespace korvex {
namespace {

namespace fs = std::filesystem;
using test::DeliveryFixture;
using test::MailText;

// Subject -> recipients the delivery must name (nobody@ is refused by the sink).
struct Expected {
    const char* subject;
    const char* envelopeTo;
    std::vector<std::string> rcpts;
};
const std::vector<Expected> kMail = {
    {"one", "anna@firma.example", {"anna@firma.example"}},
    {"three", "anna@firma.example, bert@firma.example, carl@firma.example",
     {"anna@firma.example", "bert@firma.example", "carl@firma.example"}},
    {"refused one", "bert@firma.example, nobody@firma.example, carl@firma.example",
     {"bert@firma.example", "carl@firma.example"}},
};

void queueAll(DeliveryFixture& f) {
    for (const Expected& e : kMail) f.Add(MailText("x@sender.example", e.envelopeTo, e.subject));
}

// True when the protocol shows RCPT TO sent before the reply to MAIL FROM.
bool sentPipelined(const test::RecordingProtocolLogger& protocol) {
    const auto lines = protocol.Lines();
    for (size_t i = 0; i + 1 < lines.size(); ++i)
        if (lines[i].starts_with("> MAIL FROM")) return lines[i + 1].starts_with("> RCPT TO");
    return false;
}

class PipeliningToTestSink : public ::testing::TestWithParam<bool> {};

TEST_P(PipeliningToTestSink, EveryRecipientArrivesExactlyOnce) {
    test::SinkOptions options;
    options.pipelining = GetParam();
    options.refuseRcpt = {"^nobody@=550 5.1.1 User unknown"};
    test::SmtpSinkProcess sink(options);
    DeliveryFixture f(sink.port());
    queueAll(f);
    const DeliveryReport report = f.Deliver();
    EXPECT_EQ(report.delivered, 3);
    EXPECT_FALSE(report.failed);
    EXPECT_EQ(sentPipelined(f.protocol), GetParam());
    const auto got = sink.Messages();
    ASSERT_EQ(got.size(), kMail.size());
    for (size_t i = 0; i < kMail.size(); ++i) {
        EXPECT_THAT(got[i].data, ::testing::HasSubstr(std::string("Subject: ") + kMail[i].subject + "\r\n"));
        EXPECT_EQ(got[i].rcptTos, kMail[i].rcpts) << kMail[i].subject;
    }
}

INSTANTIATE_TEST_SUITE_P(All, PipeliningToTestSink, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Offered" : "NotOffered"; });

int freeLoopbackPort() {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return 0;
    return ntohs(address.sin_port);
}

// The recipients of one smtp-sink dump file, in the order they were given.
std::vector<std::string> dumpedRecipients(const std::string& dump) {
    std::vector<std::string> rcpts;
    for (size_t at = dump.find("X-Rcpt-Args: "); at != std::string::npos; at = dump.find("X-Rcpt-Args: ", at + 1)) {
        const size_t open = dump.find('<', at);
        rcpts.push_back(dump.substr(open + 1, dump.find('>', open) - open - 1));
    }
    return rcpts;
}

// pipelining: smtp-sink lists PIPELINING (else -p); the delivery runs with
// Advanced\Pipelining on either way. smtp-sink refuses no single address, so
// only the accepted recipients are checked here.
class PipeliningToPostfixSink : public ::testing::TestWithParam<bool> {};

TEST_P(PipeliningToPostfixSink, EveryRecipientArrivesExactlyOnce) {
    const char* program = "/usr/sbin/smtp-sink";
    if (::access(program, X_OK) != 0) GTEST_SKIP() << program << " is not installed";
    test::TempFolder dumps;
    fs::permissions(dumps.path(), fs::perms::all);  // smtp-sink writes as nobody
    const int port = freeLoopbackPort();
    std::vector<std::string> argv = {program, "-u", "nobody", "-d", (dumps.path() / "%H%M%S.").string()};
    if (!GetParam()) argv.push_back("-p");
    argv.insert(argv.end(), {"127.0.0.1:" + std::to_string(port), "16"});
    test::ChildProcess sink(argv, (dumps.path() / "sink.log").string());
    DeliveryFixture f(port);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    DeliveryReport report;
    f.Add(MailText("x@sender.example", kMail[0].envelopeTo, kMail[0].subject));
    f.Add(MailText("x@sender.example", kMail[1].envelopeTo, kMail[1].subject));
    do {
        report = f.Deliver();  // a refused connection leaves the mail queued until the sink listens
        if (f.queue.empty()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } while (std::chrono::steady_clock::now() < deadline);
    EXPECT_TRUE(f.queue.empty()) << "not delivered; see " << (dumps.path() / "sink.log");
    EXPECT_EQ(sentPipelined(f.protocol), GetParam());
    std::vector<std::vector<std::string>> got;
    for (const auto& entry : fs::directory_iterator(dumps.path()))
        if (entry.path().filename() != "sink.log") got.push_back(dumpedRecipients(test::ReadFileText(entry.path())));
    std::sort(got.begin(), got.end(), [](const auto& a, const auto& b) { return a.size() < b.size(); });
    EXPECT_EQ(got, (std::vector<std::vector<std::string>>{kMail[0].rcpts, kMail[1].rcpts}));
}

INSTANTIATE_TEST_SUITE_P(All, PipeliningToPostfixSink, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Offered" : "NotOffered"; });

}  // namespace
}  // namespace korvex
