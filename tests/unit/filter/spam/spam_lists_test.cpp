// The own white and black lists: which entry of which list matches which
// field, and what the log says about it.
#include <gtest/gtest.h>

#include "filter/spam/SpamListMatch.h"

namespace korvex {
namespace {

// Sender, subject, text and attachment name are in mixed case, so the lower-case entries below
// match only if matching ignores case.
SpamFields sampleFields() {
    SpamFields f;
    f.sender = "Offers@Bulk.Example";
    f.recipients = "anna@firma.example";
    f.subject = "You WIN a prize";
    f.text = "Subject: You WIN a prize\r\n\r\nClick here for CHEAP pills\r\n";
    f.attachmentNames = "invoice.PDF.exe";
    f.headerLines = "X-Mailer: MassMail 3\r\nSubject: You WIN a prize\r\n";
    return f;
}

struct ListCase {
    const char* name;
    FilterCategory category;
    const char* entry;
    const char* want;  // nullptr: no match
};

class SpamLists : public ::testing::TestWithParam<ListCase> {};

// Each case sets one entry in one category. The report names the field and the entry, and the
// entry appears in lower case, as the OFFERS@ case shows.
TEST_P(SpamLists, MatchOneFieldInLowerCase) {
    FilterList list;
    list[GetParam().category] = {GetParam().entry};
    const auto got = MatchFilterList(list, sampleFields());
    // On an unexpected match, the streamed *got prints the matched text. It is evaluated only when
    // the expectation fails, that is, when got holds a value.
    if (GetParam().want == nullptr)
        EXPECT_FALSE(got) << *got;
    else
        EXPECT_EQ(got.value_or("(no match)"), GetParam().want);
}

// An empty entry would be a substring of every field, yet it matches nothing. "w.n" would match
// "WIN" as a pattern, but as plain text it occurs nowhere.
INSTANTIATE_TEST_SUITE_P(
    All, SpamLists,
    ::testing::Values(
        ListCase{"sender", InSender, "bulk.example", "Absender enthält 'bulk.example'"},
        ListCase{"sender_entry_upper_case", InSender, "OFFERS@", "Absender enthält 'offers@'"},
        ListCase{"recipient", InRecipient, "anna@", "'Empfänger' enthält 'anna@'"},
        ListCase{"subject", InSubject, "win a", "Betreff enthält 'win a'"},
        ListCase{"text", InText, "cheap pills", "Mailtext enthält 'cheap pills'"},
        ListCase{"attachment", InAttachmentName, ".pdf.exe", "Ein Name einer Dateianlage enthält '.pdf.exe'"},
        ListCase{"header", InHeader, "x-mailer: massmail", "Mail Header enthält 'x-mailer: massmail'"},
        ListCase{"field_of_another_list", InSubject, "bulk.example", nullptr},
        ListCase{"empty_entry_matches_nothing", InSender, "", nullptr},
        ListCase{"pattern_characters_are_plain_text", InSubject, "w.n", nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// The header and subject entries would match too, but the sender result comes back, so sender
// entries are tried first. Within that list, "nomatch" fails and "bulk" decides.
TEST(SpamLists, TheFirstListInStoredOrderDecides) {
    FilterList list;
    list[InHeader] = {"x-mailer"};
    list[InSubject] = {"prize"};
    list[InSender] = {"nomatch", "bulk"};
    EXPECT_EQ(MatchFilterList(list, sampleFields()).value_or(""), "Absender enthält 'bulk'");
}

// With the text unset, text entries are not tried at all, even though "cheap" occurs in the sample
// text when case is ignored.
TEST(SpamLists, TextListIsSkippedWithoutTheText) {
    FilterList list;
    list[InText] = {"cheap"};
    SpamFields fields = sampleFields();
    fields.text.reset();  // a file of 50,000 bytes or more
    EXPECT_FALSE(MatchFilterList(list, fields));
}

}  // namespace
}  // namespace korvex
