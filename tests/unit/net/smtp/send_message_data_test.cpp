// A message file sent as SMTP data: what goes over the wire.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "net/smtp/SendMessageData.h"
#include "net/socket/ccSocket.h"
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
std::string sentOverTheWire(const std::string& content, int* returned = nullptr) {
    TempFile file(content);
    ScriptedPeer peer({ScriptedPeer::ExpectClose()});
    ccSocket socket;
    socket.SetTimeout(10);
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

}  // namespace
}  // namespace korvex
