// The pieces of the relay server that judge outside input on their own: the
// MAIL/RCPT paths, the allowed networks, and the end of the DATA section
// with the input split at every offset.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "net/socket/AllowedNetworks.h"
#include "net/relay/RelayCommand.h"
#include "net/relay/RelayMessageData.h"
#include "net/socket/LineBuffer.h"
#include "support/TempFolder.h"

namespace korvex {
namespace {

// reply is the refusal's expected prefix, and a size of -1 means no SIZE parameter.
struct PathCase {
    const char* name;
    const char* keyword;
    const char* argument;
    const char* address;  // nullptr: refused
    const char* reply = "";
    long long size = -1;
};

// Keywords are matched without regard to case, while the address keeps its case. A null sender is
// allowed but a null recipient is not, and a bare Postmaster needs no domain. A source route is
// dropped. SIZE is read and BODY passed over, but a bad SIZE or any RCPT parameter gets 555.
const PathCase kPaths[] = {
    {"plain", "FROM", "FROM:<a@b.example>", "a@b.example"},
    {"blank_after_colon", "FROM", "from: <a@b.example>", "a@b.example"},
    {"case_kept", "TO", "To:<Anna@B.Example>", "Anna@B.Example"},
    {"null_sender", "FROM", "FROM:<>", ""},
    {"null_recipient", "TO", "TO:<>", nullptr, "501"},
    {"postmaster_alone", "TO", "TO:<Postmaster>", "Postmaster"},
    {"source_route_dropped", "TO", "TO:<@relay.example:a@b.example>", "a@b.example"},
    {"size_parameter", "FROM", "FROM:<a@b.example> SIZE=1234 BODY=8BITMIME", "a@b.example", "", 1234},
    {"bad_size", "FROM", "FROM:<a@b.example> SIZE=12x", nullptr, "555"},
    {"rcpt_parameter", "TO", "TO:<a@b.example> NOTIFY=NEVER", nullptr, "555"},
    {"no_brackets", "FROM", "FROM:a@b.example", nullptr, "501"},
    {"no_closing_bracket", "FROM", "FROM:<a@b.example", nullptr, "501"},
    {"blank_in_address", "FROM", "FROM:<a b@c.example>", nullptr, "501"},
    {"control_character", "FROM", "FROM:<a\x01@c.example>", nullptr, "501"},
    {"no_at_sign", "TO", "TO:<nobody>", nullptr, "501"},
    {"wrong_keyword", "FROM", "TO:<a@b.example>", nullptr, "501"},
    {"junk_after_bracket", "FROM", "FROM:<a@b.example>junk", nullptr, "501"},
    {"path_too_long", "TO", nullptr, nullptr, "501"},
};

class RelayPathParse : public ::testing::TestWithParam<PathCase> {};

TEST_P(RelayPathParse, TakesTheAddressOrRefuses) {
    const PathCase& c = GetParam();
    // path_too_long has no argument of its own: 300 letters plus "@b.example" make a 310-character
    // address.
    const std::string argument = c.argument ? c.argument : "TO:<" + std::string(300, 'a') + "@b.example>";
    const RelayPath path = ParseRelayPath(argument, c.keyword);
    if (c.address == nullptr) {
        EXPECT_FALSE(path.valid) << path.address;
        // Only the reply code at the start is pinned, so the wording after it may change.
        EXPECT_THAT(path.reply, ::testing::StartsWith(c.reply));
        return;
    }
    ASSERT_TRUE(path.valid) << path.reply;
    EXPECT_EQ(path.address, c.address);
    EXPECT_EQ(path.size, c.size);
}

INSTANTIATE_TEST_SUITE_P(All, RelayPathParse, ::testing::ValuesIn(kPaths),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RelayCommandParse, VerbInUpperCaseAndTheRestAsArgument) {
    // The verb is upper-cased, the argument keeps its case, and the trailing CR LF goes from both.
    EXPECT_EQ(ParseRelayCommand("mail FROM:<a@b>\r\n").verb, "MAIL");
    EXPECT_EQ(ParseRelayCommand("mail FROM:<a@b>\r\n").argument, "FROM:<a@b>");
    EXPECT_EQ(ParseRelayCommand("QUIT\r\n").argument, "");
    EXPECT_EQ(ParseRelayCommand("\r\n").verb, "");
}

struct NetworkCase {
    const char* list;
    const char* address;
    bool allowed;
};

const NetworkCase kNetworks[] = {
    {"127.0.0.0/8 ::1/128", "127.0.0.1", true},    {"127.0.0.0/8 ::1/128", "127.255.0.9", true},
    {"127.0.0.0/8 ::1/128", "::1", true},          {"127.0.0.0/8 ::1/128", "10.0.0.1", false},
    {"127.0.0.1/32", "127.0.0.2", false},          {"192.168.1.10", "192.168.1.10", true},
    {"192.168.1.10", "192.168.1.11", false},       {"10.1.0.0/17", "10.1.127.255", true},
    {"10.1.0.0/17", "10.1.128.0", false},          {"10.0.0.0/8,fd00::/8", "fd12::5", true},
    {"127.0.0.0/8", "::ffff:127.0.0.1", true},     {"0.0.0.0/0", "203.0.113.9", true},
    {"not-a-net 127.0.0.1/33", "127.0.0.1", false}, {"", "127.0.0.1", false},
};

class AllowedNetworkMatch : public ::testing::TestWithParam<NetworkCase> {};

TEST_P(AllowedNetworkMatch, AllowsOnlyTheListedNetworks) {
    const NetworkCase& c = GetParam();
    EXPECT_EQ(AllowedNetworks(c.list).Contains(std::string(c.address)), c.allowed) << c.list << " / " << c.address;
}

INSTANTIATE_TEST_SUITE_P(All, AllowedNetworkMatch, ::testing::ValuesIn(kNetworks));

TEST(AllowedNetworks, ListsTheEntriesItCannotUse) {
    // Unusable entries are reported in the order given, and usable ones are left out.
    EXPECT_EQ(AllowedNetworks("127.0.0.1/33 x 10.0.0.0/8").Rejected(), (std::vector<std::string>{"127.0.0.1/33", "x"}));
}

// Feeds received bytes through the line buffer, as the session does, and
// returns the file and whether the end was seen (and where it stood).
struct DataResult {
    std::string file;
    bool ended = false;
    std::string rest;  // what came after the end
    bool tooLarge = false;
};

// The message file is created empty first, and lines are taken one at a time from the LineBuffer,
// so only complete lines or buffer-sized pieces reach Take.
DataResult receive(const std::vector<std::string>& chunks, long long max = 0) {
    test::TempFolder folder;
    const std::string path = (folder / "m.msg").string();
    std::ofstream(path).close();
    RelayMessageData data(path, max, nullptr);
    LineBuffer buffer;
    DataResult result;
    for (const std::string& chunk : chunks) {
        buffer.Append(chunk);
        while (buffer.HasLine()) {
            const std::string line = buffer.TakeLine();
            // Once Take has reported the end, later lines are collected unexamined as the input
            // that follows the data.
            if (result.ended) {
                result.rest += line;
            } else if (data.Take(line)) {
                result.ended = true;
            }
        }
    }
    // A final line without its line end stays in the buffer and also belongs to the rest.
    result.rest += buffer.TakeAll();
    result.tooLarge = data.TooLarge();
    // Finish comes before the file is read back, so what Take wrote is in the file when it is
    // compared.
    data.Finish();
    result.file = test::ReadFileText(path);
    return result;
}

struct DataCase {
    const char* name;
    std::string input;
    std::string file;  // the message as stored
    std::string rest;  // what follows the end of the data
};

// Only CR LF dot CR LF ends the data, and dots after a bare LF or CR are kept as data. A leading
// dot is removed once for stuffing, and a NUL is stored as a blank. The NUL case gives its length
// of 8 because of the NUL.
const DataCase kData[] = {
    {"plain", "a\r\nb\r\n.\r\nQUIT\r\n", "a\r\nb\r\n", "QUIT\r\n"},
    {"lf_dot_lf", "a\n.\nb\r\n.\r\n", "a\n.\nb\r\n", ""},
    {"cr_dot_cr", "a\r.\rb\r\n.\r\n", "a\r.\rb\r\n", ""},
    {"lf_dot_crlf", "a\n.\r\nb\r\n.\r\n", "a\n.\r\nb\r\n", ""},
    // the dot opens a line (up to CR LF): it is taken for stuffing, the rest is data
    {"crlf_dot_lf", "a\r\n.\nb\r\n.\r\n", "a\r\n\nb\r\n", ""},
    {"dot_with_blank", "a\r\n. \r\n.\r\n", "a\r\n \r\n", ""},
    {"stuffed_dots", "..\r\n...x\r\n.\r\n", ".\r\n..x\r\n", ""},
    {"nul_becomes_blank", std::string("a\0b\r\n.\r\n", 8), "a b\r\n", ""},
};

class RelayDataEnd : public ::testing::TestWithParam<DataCase> {};

TEST_P(RelayDataEnd, EndsOnlyAtCrLfDotCrLfWhereverTheInputIsSplit) {
    const DataCase& c = GetParam();
    // The cut runs from 0 to the full size, so an empty first or empty last chunk is covered too.
    for (size_t cut = 0; cut <= c.input.size(); ++cut) {
        const DataResult r = receive({c.input.substr(0, cut), c.input.substr(cut)});
        ASSERT_TRUE(r.ended) << "cut at " << cut;
        EXPECT_EQ(r.file, c.file) << "cut at " << cut;
        EXPECT_EQ(r.rest, c.rest) << "cut at " << cut;
    }
}

INSTANTIATE_TEST_SUITE_P(All, RelayDataEnd, ::testing::ValuesIn(kData),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RelayDataEnd, DotAfterAnOverlongLineIsNoEnd) {
    // The line buffer hands an overlong line over in pieces; a piece that
    // happens to start with ".\r\n" is still the middle of that line.
    const std::string longLine(LineBuffer::kMaxLine, 'x');
    // The long line is exactly kMaxLine characters, so the buffer cuts it off just before ".\r\n".
    const DataResult r = receive({longLine + ".\r\nmore\r\n.\r\n"});
    ASSERT_TRUE(r.ended);
    EXPECT_EQ(r.file, longLine + ".\r\nmore\r\n");
}

TEST(RelayDataEnd, BeyondTheLimitNothingIsWrittenButTheEndIsFound) {
    // The limit is 15 and the two lines come to 24 bytes. The file must stay under the limit, the
    // end must still be found, and QUIT must come through as the rest.
    const DataResult r = receive({"0123456789\r\n0123456789\r\n.\r\nQUIT\r\n"}, 15);
    EXPECT_TRUE(r.ended);
    EXPECT_TRUE(r.tooLarge);
    EXPECT_EQ(r.rest, "QUIT\r\n");
    EXPECT_LT(r.file.size(), 15u);
}

}  // namespace
}  // namespace korvex
