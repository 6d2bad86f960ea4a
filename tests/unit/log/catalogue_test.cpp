/*
 * Checks the message catalogue and its printf-style formatter. CatalogueText fills a numbered
 * template with arguments and CatalogueTemplate returns the template unfilled. Both the catalogue
 * path and a direct FormatText call cap the result at 1023 bytes, and the cut never leaves a
 * partial UTF-8 character behind.
 */
#include <gtest/gtest.h>

#include <string>

#include "log/Catalogue.h"

namespace korvex {
namespace {

TEST(Catalogue, FormatsCutsAndReplacesTheProductToken) {
    EXPECT_EQ(CatalogueText(Text::LocalServerNoAnswer, "timeout"), "Exchange antwortete nicht. [timeout]");
    EXPECT_EQ(CatalogueText(Text::TooLargeMoved, "x.eml"),
              "FEHLER: Message ist als zu lang vom Exchangeserver abgewiesen worden und wurde als x.eml abgelegt.");
    // A value outside the enumeration has no template and yields an empty string instead of
    // failing.
    EXPECT_EQ(CatalogueTemplate(static_cast<Text>(9999)), "");
    const std::string longArgument(3000, 'x');
    // A 3000-byte host argument cannot fit, so the filled text is cut to exactly 1023 bytes while
    // its start stays intact.
    const std::string cut = CatalogueText(Text::MailboxHostUnreachable, longArgument.c_str(), "y");
    EXPECT_EQ(cut.size(), 1023u);
    // rfind with position 0 only matches at the start, so a result of 0 means the text begins with
    // this prefix.
    EXPECT_EQ(cut.rfind("Keine Verbindung zu POP3/IMAP Host xxx", 0), 0u);
    // FormatText applies the same 1023-byte cap on its own, without any catalogue template.
    EXPECT_EQ(FormatText("%s", longArgument.c_str()).size(), 1023u);
    EXPECT_EQ(CatalogueTemplate(Text::ReloadingSettings), "Geänderte Konfiguration wird geladen.");
}

// std::string, string_view, literals and every integer width all go through the same formatter,
// including width, left-justify and zero-pad flags.
TEST(Catalogue, FormatsStringsAndIntegersOfEveryWidth) {
    struct Case {
        std::string got;
        std::string want;
    };
    const std::string text = "abc";
    const Case cases[] = {
        {FormatText("%s/%d", text, 42), "abc/42"},
        {FormatText("%s|%s", std::string_view("v"), "lit"), "v|lit"},
        {FormatText("%lld %u %zu", -5LL, 7u, size_t{9}), "-5 7 9"},
        {FormatText("[%5d][%-4s][%03d]", 42, "ab", -7), "[   42][ab  ][-07]"},
        {FormatText("100%% of %d", 3), "100% of 3"},
        {FormatText("%dcc ", 12), "12cc "},
        {FormatText("%d and %s", 1), "1 and "},          // a missing argument writes nothing
        {FormatText("%d", "text"), "text"},              // the other kind is written as it is
        {CatalogueText(Text::ReadingMessage, 3, 1200), "Lese Message 3 (1200 bytes)\n"},
    };
    // Each case is built while the array is filled, so a failure shows the got/want pair directly.
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// A cut at byte 1023 would keep 1022 'x' plus the lone lead byte 0xC3, so that byte is dropped as
// well and the result is 1022 bytes.
TEST(Catalogue, CutsOnACharacterBoundary) {
    // 1022 ASCII bytes and then "ä" (two bytes): the cut at 1023 must not keep
    // the lead byte alone.
    const std::string text = std::string(1022, 'x') + "\xC3\xA4tail";
    const std::string cut = FormatText("%s", text);
    EXPECT_EQ(cut, std::string(1022, 'x'));
    // 1021 + 2 = 1023 bytes fits the cap exactly, so the two-byte character is kept whole.
    const std::string fits = std::string(1021, 'x') + "\xC3\xA4";
    EXPECT_EQ(FormatText("%s", fits), fits);
}

}  // namespace
}  // namespace korvex
