// A message file sent as SMTP data: what goes over the wire.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/ccException.h"
#include "net/smtp/SendMessageData.h"
#include "net/socket/SocketClock.h"
#include "net/socket/ccSocket.h"
#include "support/DeliveryTestSupport.h"
#include "support/ScriptedPeer.h"

namespace korvex {
namespace {

using test::ScriptedPeer;

class TempFile {
public:
    explicit TempFile(const std::string& content) {
        path_ = std::filesystem::temp_directory_path() / ("korvex-data-" + std::to_string(::getpid()) + "-" +
                                                          std::to_string(counter_++) + ".msg");
        std::ofstream(path_, std::ios::binary) << content;
    }
    ~TempFile() { std::filesystem::remove(path_); }
    std::string Path() const { return path_.string(); }

private:
    static inline int counter_ = 0;
    std::filesystem::path path_;
};

// Sends `content` as data to a peer and returns what the peer received.
std::string sentOverTheWire(const std::string& content, int* returned = nullptr, ProtocolLogger* logger = nullptr) {
    TempFile file(content);
    ScriptedPeer peer({ScriptedPeer::ExpectClose()});
    ccSocket socket;
    socket.SetTimeout(10);
    socket.SetLogger(logger);
    EXPECT_TRUE(socket.Create());
    EXPECT_TRUE(socket.Connect("127.0.0.1", peer.Port()));
    const int sent = SendMessageData(socket, file.Path());
    if (returned != nullptr) *returned = sent;
    socket.Close();
    peer.Wait();
    EXPECT_THAT(peer.Failures(), ::testing::IsEmpty());
    return peer.ReceivedBytes();
}

struct DataCase {
    const char* name;
    std::string file;
    std::string wire;
};

class MessageData : public ::testing::TestWithParam<DataCase> {};

TEST_P(MessageData, GoesOutAsDotStuffedCrLfLines) {
    int returned = 0;
    EXPECT_EQ(sentOverTheWire(GetParam().file, &returned), GetParam().wire);
    EXPECT_EQ(returned, static_cast<int>(GetParam().wire.size()));
}

const std::string kBlockEdge(65535, 'x');  // the CR LF of the first line straddles the first read block

INSTANTIATE_TEST_SUITE_P(
    All, MessageData,
    ::testing::Values(
        DataCase{"EmptyFile", "", ".\r\n"},
        DataCase{"LoneDot", "a\r\n.\r\nb\r\n", "a\r\n..\r\nb\r\n.\r\n"},
        DataCase{"ShortDottedLine", ".ab\r\n", "..ab\r\n.\r\n"},
        DataCase{"LongDottedLine", ".abcdefgh\r\n..two\r\n", "..abcdefgh\r\n...two\r\n.\r\n"},
        DataCase{"DotInsideALine", "a.b\r\n x.\r\n", "a.b\r\n x.\r\n.\r\n"},
        DataCase{"LastLineWithoutLineEnd", "a\r\nb", "a\r\nb\r\n.\r\n"},
        DataCase{"LastLineEndsInLoneCr", "a\r\nb\r", "a\r\nb\r\n.\r\n"},
        DataCase{"BareLfLineEnds", "a\nb\n", "a\r\nb\r\n.\r\n"},
        DataCase{"BareCrInsideALine", "a\rb\r\n", "a\rb\r\n.\r\n"},
        DataCase{"CrBeforeCrLfAndADotAfterIt", "a\r\r\n.b\r\n", "a\r\r\n..b\r\n.\r\n"},
        DataCase{"DotAfterABareCrIsText", "a\r.b\r\n", "a\r.b\r\n.\r\n"},
        DataCase{"DotAfterABareLf", "a\n.b", "a\r\n..b\r\n.\r\n"},
        DataCase{"CrLfAcrossReadBlocks", kBlockEdge + "\r\n.y\r\n", kBlockEdge + "\r\n..y\r\n.\r\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MessageDataLarge, FiveMegabytesArriveWhole) {
    std::string file;
    std::string wire;
    for (int i = 0; file.size() < 5'000'000; ++i) {
        const std::string line = (i % 7 == 0 ? "." : "") + std::string(70 + i % 50, static_cast<char>('a' + i % 26));
        file += line + "\r\n";
        wire += (line[0] == '.' ? "." : "") + line + "\r\n";
    }
    wire += ".\r\n";
    EXPECT_EQ(sentOverTheWire(file), wire);
}

// The log gets one summary per message, its lines as sent with the closing "."
// included; the text itself only with the full trace switched on.
TEST(MessageDataLog, SummaryStandsForTheTextUnlessTheFullTraceIsOn) {
    const std::string text = "Subject: sealed-4711\r\n\r\n.body-4711";
    for (const bool fullTrace : {false, true}) {
        test::RecordingProtocolLogger logger;
        logger.logMessageContent = fullTrace;
        sentOverTheWire(text, nullptr, &logger);
        const std::vector<std::string> want =
            fullTrace ? std::vector<std::string>{"> Subject: sealed-4711", "> ", "> ..body-4711", "> ."}
                      : std::vector<std::string>{"> [message: 4 lines, 40 bytes]"};
        EXPECT_EQ(logger.Lines(), want) << "full trace " << fullTrace;
    }
}

// Runs `factor` times faster than real time, so minutes pass in moments.
class ScaledClock : public SocketClock {
public:
    explicit ScaledClock(int factor) : factor_(factor), start_(std::chrono::steady_clock::now()) {}
    TimePoint Now() const override { return start_ + (std::chrono::steady_clock::now() - start_) * factor_; }

private:
    int factor_;
    TimePoint start_;
};

// A receiver that stops taking data is cut off by the transfer's overall limit
// (time-out 1 s plus 1,638 s for 16 MB, seen at the next 100 ms poll), long before the stall count (10 s of
// real time) would give up, and the limit is logged.
TEST(MessageDataLimit, ReceiverThatStopsTakingDataHitsTheOverallLimit) {
    TempFile file(std::string(16 * 1024 * 1024, 'x') + "\r\n");  // more than loopback buffers hold
    ScriptedPeer peer({ScriptedPeer::Sleep(std::chrono::seconds(2))});
    test::RecordingProtocolLogger logger;
    ccSocket socket;
    socket.SetClock(std::make_shared<ScaledClock>(2000));
    socket.SetTimeout(1);
    socket.SetLogger(&logger);
    ASSERT_TRUE(socket.Create());
    ASSERT_TRUE(socket.Connect("127.0.0.1", peer.Port()));
    const auto start = std::chrono::steady_clock::now();
    std::string thrown;
    try {
        SendMessageData(socket, file.Path());
    } catch (const ccException& e) {
        thrown = e.Text();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_THAT(thrown, ::testing::ContainsRegex("overall limit reached after 1[6-9][0-9][0-9] s"));
    EXPECT_THAT(logger.Lines(), ::testing::Contains(thrown));
    socket.Close();
    peer.Wait();
}

}  // namespace
}  // namespace korvex
