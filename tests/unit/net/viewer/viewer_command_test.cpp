/*
 * Tests ParseViewerChunk, which sorts one chunk from the viewer by its length and first character
 * into a Kind with a step number and text. Also tests ChunkCheckValue, the three-digit check value
 * carried by transferred chunks. Each case gives a chunk and the kind, step and text it should
 * yield.
 */
#include <gtest/gtest.h>

#include <string>

#include "net/viewer/ViewerCommand.h"

namespace korvex {
namespace {

using Kind = ViewerCommand::Kind;

struct ChunkCase {
    const char* name;
    std::string chunk;
    Kind kind;
    int step;
    std::string text;
};

class ViewerChunks : public ::testing::TestWithParam<ChunkCase> {};

TEST_P(ViewerChunks, AreRecognisedByLengthAndFirstCharacter) {
    const ChunkCase& c = GetParam();
    const ViewerCommand got = ParseViewerChunk(c.chunk);
    EXPECT_EQ(static_cast<int>(got.kind), static_cast<int>(c.kind));
    EXPECT_EQ(got.step, c.step);
    EXPECT_EQ(got.text, c.text);
}

// A lone t, v or l is a trigger. d needs exactly five characters, with characters 1 to 3 giving
// the step, or -1 when they are not digits. u takes its step from the three characters after it
// and its text from the fifth character on, so uxyz1 yields step -1 and text 1. NUL becomes a
// space in every kind.
INSTANTIATE_TEST_SUITE_P(
    All, ViewerChunks,
    ::testing::Values(ChunkCase{"cycle", "t", Kind::Cycle, -1, ""},
                      ChunkCase{"deliverOnly", "v", Kind::DeliverOnly, -1, ""},
                      ChunkCase{"nothing", "l", Kind::Nothing, -1, ""},
                      // a "t" that arrives with other bytes is text, not a trigger
                      ChunkCase{"cycleWithLineEnd", "t\r\n", Kind::Text, -1, "t\r\n"},
                      ChunkCase{"otherLetter", "x", Kind::Text, -1, "x"},
                      ChunkCase{"downloadFill", "d999x", Kind::Download, 999, ""},
                      ChunkCase{"downloadChunk", "d012\r", Kind::Download, 12, ""},
                      ChunkCase{"downloadNoDigits", "dabcx", Kind::Download, -1, ""},
                      ChunkCase{"downloadTooShort", "d999", Kind::Text, -1, "d999"},
                      ChunkCase{"downloadTooLong", "d999xy", Kind::Text, -1, "d999xy"},
                      ChunkCase{"uploadStep", "u997", Kind::Upload, 997, ""},
                      ChunkCase{"uploadChunk", "u000abc123\r", Kind::Upload, 0, "abc123\r"},
                      ChunkCase{"uploadShort", "u9", Kind::Upload, -1, ""},
                      ChunkCase{"uploadNoDigits", "uxyz1", Kind::Upload, -1, "1"},
                      ChunkCase{"loneU", "u", Kind::Text, -1, "u"},
                      ChunkCase{"nulIsSpace", std::string("a\0b", 3), Kind::Text, -1, "a b"},
                      ChunkCase{"nulInUpload", std::string("u001a\0b", 7), Kind::Upload, 1, "a b"}),
    [](const auto& info) { return std::string(info.param.name); });

struct CheckCase {
    std::string chunk;
    const char* want;
};

TEST(ChunkCheckValue, IsTheByteSumModulo256InThreeDigits) {
    // The sum is taken over unsigned bytes: A plus B is 65 + 66 = 131, and 0xff + 0x01 = 256 wraps
    // to 000.
    const CheckCase cases[] = {
        {"", "000"},
        {"A", "065"},
        {"AB", "131"},
        {std::string("\xff\x01", 2), "000"},
        {std::string("\xff\xff", 2), "254"},
        {std::string(200, 'z'), "080"},  // 200 * 122 = 24400 = 95 * 256 + 80
    };
    for (const auto& c : cases) EXPECT_EQ(ChunkCheckValue(c.chunk), c.want) << "chunk of " << c.chunk.size();
}

}  // namespace
}  // namespace korvex
