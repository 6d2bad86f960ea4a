/*
 * Pins the ASCII string helpers on edge inputs such as empty strings and multi-byte UTF-8:
 * case-insensitive search, case mapping, case-insensitive edit distance and masking of terminal
 * control characters.
 */
#include "base/Strings.h"

#include <gtest/gtest.h>

namespace korvex {
namespace {

struct FindCase {
    const char* text;
    const char* needle;
    size_t at;
};

TEST(FindNoCase, FindsTheFirstPlaceWhateverTheCase) {
    constexpr size_t none = std::string_view::npos;
    // Offsets count bytes: the two-byte UTF-8 letter puts "name=" at 6, not 5. An empty needle
    // matches at 0, and a needle longer than the text finds nothing.
    const FindCase cases[] = {
        {"Content-Type: Multipart/Mixed", "multipart", 14},
        {"\tBOUNDARY=\"x\"; boundary=y", "boundary=", 1},
        {"boundar", "boundary=", none},
        {"", "a", none},
        {"abc", "", 0},
        {"xxMULTIPARt", "multipart", 2},
        {"\xc3\x9c" "ber name=", "name=", 6},  // UTF-8 bytes are not folded
        {"mmultipart", "multipart", 1},
        {"bBoundary=", "boundary=", 1},        // upper- and lower-case candidates taken in order
        {"BOUNDAR boundary=", "boundary=", 8},
        {"ab", "b", 1},                         // at the last possible place
        {"a=b", "=b", 1},                       // a first character without case
    };
    for (const FindCase& c : cases) EXPECT_EQ(FindNoCase(c.text, c.needle), c.at) << c.text;
}

// Only ASCII letters change; the UTF-8 bytes of the umlauts pass through untouched.
TEST(CaseMapping, FoldsAsciiOnly) {
    EXPECT_EQ(UpperCase("x-Korvex-\xc3\xa4"), "X-KORVEX-\xc3\xa4");
    EXPECT_EQ(LowerCase("MiXeD 123 \xc3\x84"), "mixed 123 \xc3\x84");
}


TEST(EditDistanceNoCase, CountsSlipsNotCase) {
    // "Prot" to "Port" costs 2, so swapping two adjacent letters counts as two substitutions
    // rather than one step.
    struct Case {
        const char* a;
        const char* b;
        size_t distance;
    } cases[] = {
        {"Port", "port", 0},          {"Prot", "Port", 2},  {"Servr", "Server", 1},
        {"Timeout", "Timeouts", 1},   {"", "abc", 3},       {"Postmaster", "Postmastr", 1},
        {"Nonexistent", "Port", 9},
    };
    // Each pair is checked in both orders.
    for (const auto& c : cases) {
        EXPECT_EQ(EditDistanceNoCase(c.a, c.b), c.distance) << c.a << " / " << c.b;
        EXPECT_EQ(EditDistanceNoCase(c.b, c.a), c.distance) << "symmetric: " << c.a << " / " << c.b;
    }
}

TEST(TerminalSafe, ControlCharactersNeverReachTheTerminal) {
    // ESC and BEL become ?, so the title and clear-screen sequences lose their introducers while
    // their printable rest stays.
    EXPECT_EQ(TerminalSafe("Subject: \x1b]0;owned\x07 \x1b[2J done"), "Subject: ?]0;owned? ?[2J done");
    // Tab is kept; DEL and CR are replaced.
    EXPECT_EQ(TerminalSafe("tab\tstays, DEL\x7f goes, CR\r too"), "tab\tstays, DEL? goes, CR? too");
    // C1 controls written as UTF-8 (U+009B is a one-character CSI) go too; other letters stay
    EXPECT_EQ(TerminalSafe("\xc2\x9b" "31m Gr\xc3\xbc\xc3\x9f" "e \xc2\xa0"), "?31m Gr\xc3\xbc\xc3\x9f" "e \xc2\xa0");
}

}  // namespace
}  // namespace korvex
