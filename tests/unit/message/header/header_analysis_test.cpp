// Header analysis: what the parser collects from real-world-shaped headers,
// the address scanner, the Received "for" parser and the recipient filter.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "log/LogWriter.h"
#include "message/header/AddressScanner.h"
#include "message/header/RecipientFilter.h"
#include "support/message_TestFolder.h"

namespace korvex {
namespace {
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;
using Strings = std::vector<std::string>;

// One header text with everything the parser must collect from it and what the stored file must,
// or must not, contain.
struct HeaderCase {
    const char* name;
    std::string text;
    // Runs before any text is appended, because lines are analysed as they are appended.
    void (*setup)(cMessage&);
    Strings envelope;       // ScanAddresses of the envelope candidates
    std::string sender;
    // Each collected subject ends with one space, e.g. "Angebot ".
    std::string subject;
    // Names from both name= and filename= are collected, so the pdf appears twice; the comma in
    // "Rechnung, 03.pdf" is dropped, each name is followed by a space, and an address in a part
    // body gives no IP.
    std::string attachments;
    Strings ips;
    Strings inFile = {};
    Strings notInFile = {};
};

void none(cMessage&) {}
void deliveredToOn(cMessage& m) { m.headerSwitches[1] = true; }
// Index 31 is the 32nd switch: by default X-AF-Envelope-To yields its address twice, with the
// switch off only once.
void switch32Off(cMessage& m) { m.headerSwitches[31] = false; }
void onlyToOff(cMessage& m) { m.headerSwitches[20] = false; }
void prefixFilter(cMessage& m) {
    m.filterStartOn = true;
    m.filterStart = "POP-";
    m.filterEndOn = true;
    m.filterEnd = "\\.provider\\.net$";
}

// 6000 characters: the collected subject keeps 4999 of them plus the space, while the file keeps
// the whole line.
const std::string kLongSubject(6000, 'a');

const HeaderCase kHeaderCases[] = {
    {"provider_envelope_headers",
     "Return-Path: <bounce@lists.example.org>\r\n"
     "Received: from mx.provider.net (mx.provider.net [192.0.2.10])\r\n"
     "\tby pop.provider.net with ESMTP id 4711\r\n"
     "\tfor <anna@firma.de>; Thu, 3 Mar 2016 10:00:00 +0100\r\n"
     "X-Original-To: anna@firma.de\r\n"
     "Delivered-To: catchall@provider.net\r\n"
     "Envelope-To: bernd@firma.de\r\n"
     "From: \"Sender, The\" <sender@example.org>\r\n"
     "To: \"M\xc3\xbcller, Anna\" <anna@firma.de>, info@firma.de\r\n"
     "Subject: Angebot\r\n"
     "Message-ID: <abc@example.org>\r\n\r\nbody for <nobody@firma.de>\r\n",
     none,
     {"anna@firma.de", "anna@firma.de", "bernd@firma.de", "anna@firma.de", "info@firma.de"},
     "sender@example.org", "Angebot ", "", {"192.0.2.10"}},
    {"received_for_only_after_for_and_never_the_last",
     "Received: from relay (helo=relay.example.org) (envelope-from <bounce@example.org>)\r\n"
     "\tby mx.firma.de with esmtp (Exim 4.92) id 1\r\n"
     "\tfor kurt@firma.de; Thu, 03 Mar 2016 10:00:00 +0100\r\n"
     "Received: (qmail 1234 invoked by uid 0 for <x@firma.de> envelope-sender <evil@example.org>)\r\n"
     "Subject: qmail\r\n"
     "Received: by local.firma.de for <last@firma.de>\r\n\r\n",
     onlyToOff, {"kurt@firma.de", "x@firma.de"}, "", "qmail ", "", {}},
    {"folded_delivered_to_and_backslashes",
     "Delivered-To: anna@firma.de,\r\n"
     "\tbernd@firma.de\r\n"
     "X-Original-To: firma\\carl@firma.de\r\n"
     "X-Resent-To: firma\\dora@firma.de\r\n"
     "Subject: folded\r\n\r\n",
     deliveredToOn, {"anna@firma.de", "bernd@firma.de", "firma/carl@firma.de", "dora@firma.de"}, "",
     "folded ", "", {}},
    {"quoted_display_names_with_commas",
     "From: \"Doe, John (Sales)\"\r\n"
     " <John.Doe@Example.org>\r\n"
     "Reply-To: other@example.org\r\n"
     "To: \"Meier, Hans\" <hans@firma.de>, \"Schulz, Eva <eva@x.de>\" <eva@firma.de>\r\n"
     "Cc: \"a@b.de\" <c@firma.de>\r\n"
     "Subject: Re: Termin\r\n\r\n",
     none, {"hans@firma.de", "eva@firma.de", "c@firma.de"}, "john.doe@example.org", "Re: Termin ", "", {}},
    {"references_folded_over_three_lines",
     "References: <1@example.org>\r\n"
     " <2@example.org>\r\n"
     "\t<3@example.org>\r\n"
     "In-Reply-To: <3@example.org>\r\n"
     "Subject: refs\r\n\r\nbody\r\n",
     none, {}, "", "refs ", "", {},
     {"References: <1@example.org>\r\nIn-Reply-To: <3@example.org>\r\n"}, {"<2@example.org>"}},
    {"subject_of_6000_characters",
     "Subject: " + kLongSubject + "\r\nTo: a@firma.de\r\n\r\n", none, {"a@firma.de"}, "",
     std::string(4999, 'a') + " ", "", {}, {"Subject: " + kLongSubject + "\r\n"}},
    {"x_af_envelope_to_counts_under_both_switches",
     "X-AF-Envelope-To: anna@firma.de\r\nSubject: af\r\n\r\n", none, {"anna@firma.de", "anna@firma.de"},
     "", "af ", "", {}},
    {"x_af_envelope_to_once_without_switch_32",
     "X-AF-Envelope-To: anna@firma.de\r\nSubject: af\r\n\r\n", switch32Off, {"anna@firma.de"}, "", "af ",
     "", {}},
    {"recipient_filter_shapes_candidates_not_the_subject",
     "X-Original-To: POP-anna@firma.de.provider.net\r\n"
     "From: POP-boss@example.org\r\n"
     "Subject: Hello POP-World\r\n\r\n",
     prefixFilter, {"anna@firma.de"}, "pop-boss@example.org", "Hello POP-World ", "", {}},
    {"attachments_of_a_multipart_message",
     "MIME-Version: 1.0\r\n"
     "Content-Type: multipart/mixed;\r\n"
     "\tboundary=\"----=_NextPart_000_0001\"\r\n"
     "Subject: Rechnung\r\n\r\n"
     "This is a multi-part message in MIME format.\r\n\r\n"
     "------=_NextPart_000_0001\r\n"
     "Content-Type: text/plain; charset=\"utf-8\"\r\n"
     "Content-Transfer-Encoding: 7bit\r\n\r\n"
     "Hallo, Received: from [10.9.9.9]\r\n"
     "------=_NextPart_000_0001\r\n"
     "Content-Type: application/pdf;\r\n"
     "\tname=\"Rechnung, 03.pdf\"\r\n"
     "Content-Transfer-Encoding: base64\r\n"
     "Content-Disposition: attachment;\r\n"
     "\tfilename=\"Rechnung, 03.pdf\"\r\n\r\n"
     "JVBERi0=\r\n"
     "------=_NextPart_000_0001\r\n"
     "Content-Type: image/png; name=\"logo.png\"\r\n\r\n"
     "iVBOR=\r\n"
     "------=_NextPart_000_0001--\r\n",
     none, {}, "", "Rechnung ", "Rechnung 03.pdf Rechnung 03.pdf logo.png ", {}},
    {"ipv4_addresses_of_header_lines",
     "Received: from host (unknown [203.0.113.7]) by 198.51.100.23 with SMTP;\r\n"
     "\tid 256.1.1.1 1.2.3 1.2.3.4.5\r\n"
     "X-Originating-IP: [10.1.2.3]\r\n"
     "X-Mailer: Microsoft Outlook 16.0.4266.1001\r\n"
     "X-MimeOLE: Produced By Microsoft MimeOLE V6.00.2900.2180\r\n"
     "Subject: Update 1.2.3.4\r\n"
     "X-Spam: 10.1.2.3\r\n\r\n"
     "Body 5.6.7.8\r\n",
     none, {}, "", "Update 1.2.3.4 ", "", {"203.0.113.7", "198.51.100.23", "10.1.2.3", "10.1.2.3"}},
};

class HeaderAnalysis : public ::testing::TestWithParam<HeaderCase> {};

// The fields are read only after FlushPending, so text AppendText still holds is analysed too.
TEST_P(HeaderAnalysis, CollectsWhatTheHeadersSay) {
    const HeaderCase& c = GetParam();
    test::MessageTestFolder f;
    auto m = f.NewMessage({}, false);
    c.setup(*m);
    m->AppendText(c.text);
    m->FlushPending();
    // The raw candidate text is split by ScanAddresses and printed whole on failure.
    EXPECT_THAT(ScanAddresses(m->envelopeCandidates), ElementsAreArray(c.envelope))
        << "candidates: " << m->envelopeCandidates;
    EXPECT_EQ(m->senderAddress, c.sender);
    EXPECT_EQ(m->subject, c.subject);
    EXPECT_EQ(m->attachmentNames, c.attachments);
    EXPECT_THAT(m->ipList, ElementsAreArray(c.ips));
    const std::string file = f.FileOf(*m);
    for (const auto& text : c.inFile) EXPECT_THAT(file, HasSubstr(text));
    for (const auto& text : c.notInFile) EXPECT_THAT(file, Not(HasSubstr(text)));
}

// The same text fed one line per call must give the same candidates, attachments and stored file
// as one call, so no analysis may depend on where a chunk ends.
TEST_P(HeaderAnalysis, GivesTheSameResultWhateverTheChunking) {
    const HeaderCase& c = GetParam();
    test::MessageTestFolder f;
    auto whole = f.NewMessage({}, false);
    auto byLine = f.NewMessage({}, false);
    c.setup(*whole);
    c.setup(*byLine);
    whole->AppendText(c.text);
    size_t start = 0;
    while (start < c.text.size()) {
        // Each chunk is one line with its CRLF; every case text ends with a line break.
        const size_t lf = c.text.find('\n', start);
        byLine->AppendText(std::string_view(c.text).substr(start, lf + 1 - start));
        start = lf + 1;
    }
    whole->FlushPending();
    byLine->FlushPending();
    EXPECT_EQ(whole->envelopeCandidates, byLine->envelopeCandidates);
    EXPECT_EQ(whole->attachmentNames, byLine->attachmentNames);
    EXPECT_EQ(f.FileOf(*whole), f.FileOf(*byLine));
}

INSTANTIATE_TEST_SUITE_P(Fixtures, HeaderAnalysis, ::testing::ValuesIn(kHeaderCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Written through NewMessage, the header turns header recipients off and its addresses are stored
// lower-cased, each followed by a space, without the display name.
TEST(HeaderAnalysisTarget, TargetAddressHeaderTurnsOffHeaderRecipients) {
    test::MessageTestFolder f;
    auto m = f.NewMessage("X-KORVEX-TARGETADDRESS: <Postmaster@Firma.de>, \"x\" <b@firma.de>\r\n\r\n");
    EXPECT_FALSE(m->useHeaders);
    EXPECT_EQ(m->targetAddress, "postmaster@firma.de b@firma.de ");
}

// Text from strangers must not name its own recipients or verdicts: the
// headers the service writes and reads back are renamed in it.
struct ForeignCase {
    const char* name;
    std::string header;  // the header line as a sender wrote it
    std::string stored;  // the same line in the message file
};

class ForeignServiceHeader : public ::testing::TestWithParam<ForeignCase> {};

// Outside text cannot turn header recipients off or set a target address; each service header gets
// "-UNTRUSTED" after its name, keeping the name's case and any blank before the colon.
TEST_P(ForeignServiceHeader, IsRenamedAndNeverChoosesTheRecipients) {
    test::MessageTestFolder f;
    auto m = f.NewMessage({}, false);
    m->AppendForeignText("From: a@example.org\r\n" + GetParam().header + "Subject: hi\r\n\r\n" + GetParam().header);
    m->FlushPending();
    EXPECT_TRUE(m->useHeaders);
    EXPECT_EQ(m->targetAddress, "");
    // Renamed in the header; the same text in the body is left alone.
    EXPECT_EQ(f.FileOf(*m), "From: a@example.org\r\n" + GetParam().stored + "Subject: hi\r\n\r\n" + GetParam().header);
}

// e.g. "x-korvex-targetaddress" becomes "x-korvex-targetaddress-UNTRUSTED": the name is matched
// regardless of case, while the suffix is always upper case.
INSTANTIATE_TEST_SUITE_P(
    All, ForeignServiceHeader,
    ::testing::Values(
        ForeignCase{"Target", "X-KORVEX-TARGETADDRESS: boss@firma.de\r\n",
                    "X-KORVEX-TARGETADDRESS-UNTRUSTED: boss@firma.de\r\n"},
        ForeignCase{"TargetLowerCase", "x-korvex-targetaddress: boss@firma.de\r\n",
                    "x-korvex-targetaddress-UNTRUSTED: boss@firma.de\r\n"},
        ForeignCase{"TargetBlankBeforeColon", "X-KORVEX-TARGETADDRESS : boss@firma.de\r\n",
                    "X-KORVEX-TARGETADDRESS-UNTRUSTED : boss@firma.de\r\n"},
        ForeignCase{"Reroute", "X-KORVEX-REROUTE: Unknown recipient x@firma.de\r\n",
                    "X-KORVEX-REROUTE-UNTRUSTED: Unknown recipient x@firma.de\r\n"},
        ForeignCase{"SpamCheck", "X-KORVEX-SPAMCHECK: clean\r\n", "X-KORVEX-SPAMCHECK-UNTRUSTED: clean\r\n"},
        ForeignCase{"TransferState", "X-IC-TransferState: 1\r\n", "X-IC-TransferState-UNTRUSTED: 1\r\n"},
        ForeignCase{"OriginalTo", "X-IC-OriginalTo: boss@firma.de\r\n", "X-IC-OriginalTo-UNTRUSTED: boss@firma.de\r\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// A boundary flood: every "boundary=" continuation line used to add a
// boundary that each later line was compared with (quadratic time).
TEST(HeaderAnalysisBoundaries, KeepsAtMost64BoundariesOfRfcLength) {
    // Of 5000 continuation boundaries only 64 are kept, and the 71-character one is refused, RFC
    // 2046 allowing at most 70; "--b0xxxx" after the blank line still opens a part header, so the
    // earliest boundaries are the ones kept.
    test::MessageTestFolder f;
    auto m = f.NewMessage({}, false);
    std::string text = "Content-Type: multipart/mixed;\r\n";
    for (int i = 0; i < 5000; ++i) text += "\tboundary=\"b" + std::to_string(i) + "xxxx\"\r\n";
    text += "\tboundary=\"" + std::string(71, 'l') + "\"\r\n\r\n--b0xxxx\r\n";
    m->AppendText(text);
    EXPECT_EQ(m->parse.boundaries.size(), 64u);
    EXPECT_EQ(m->parse.boundaries.count(std::string(71, 'l')), 0u);
    EXPECT_TRUE(m->parse.inPartHeader);
}

// Unquoted boundaries are boundaries too, and only a delimiter line starts a part.
TEST(HeaderAnalysisBoundaries, DelimiterLinesStartPartsWhetherQuotedOrNot) {
    // A line that merely mentions the unquoted boundary starts no part; only "--" plus the
    // boundary at line start does, after which the pdf's name is collected.
    test::MessageTestFolder f;
    auto m = f.NewMessage({}, false);
    m->AppendText("Content-Type: multipart/mixed; boundary=plain_b0undary\r\n\r\npreamble\r\n"
                  "text that mentions plain_b0undary\r\n");
    EXPECT_FALSE(m->parse.inPartHeader);
    m->AppendText("--plain_b0undary\r\nContent-Type: application/pdf; name=\"a.pdf\"\r\n\r\nx\r\n--plain_b0undary--\r\n");
    EXPECT_EQ(m->attachmentNames, "a.pdf ");
}

// Message-ID and Thread-Index values form the identity, each followed by a space, and the body's
// Message-ID line is ignored; fromText keeps the text after the colon, leading space included.
TEST(HeaderAnalysisIdentity, CollectsIdentityMailerAndToText) {
    test::MessageTestFolder f;
    auto m = f.NewMessage("Message-ID: <1@x.de>\r\nThread-Index: AcZ==\r\nX-Mailer: Mutt\r\n"
                          "To: a@firma.de\r\nFrom: Name <n@x.de>\r\n\r\nMessage-ID: <body@x.de>\r\n");
    EXPECT_EQ(m->messageIdentity, "<1@x.de> AcZ== ");
    EXPECT_EQ(m->mailer, "Mutt ");
    EXPECT_EQ(m->toText, "a@firma.de ");
    EXPECT_EQ(m->fromText, " Name <n@x.de>");
}

struct ScanCase {
    const char* name;
    const char* text;
    Strings want;
};

// Addresses are lower-cased and duplicates kept; neither part may begin or end with a dot, the
// domain needs a dot and no second '@', and must begin and end with a letter or digit.
const ScanCase kScanCases[] = {
    {"plain", "a@b.de", {"a@b.de"}},
    {"angle_brackets_lower_cased", "<Anna.Meier@Firma.DE>", {"anna.meier@firma.de"}},
    {"plus_and_subdomain", "a+tag@sub.b.de", {"a+tag@sub.b.de"}},
    {"underscore_and_hyphen_inside", "x_y@b-c.de", {"x_y@b-c.de"}},
    {"quoted_display_name_with_comma", "\"Meier, Hans <h@x.de>\" <hans@firma.de>", {"hans@firma.de"}},
    {"comma_separated_duplicates_kept", "a@b.de,c@d.de, a@b.de", {"a@b.de", "c@d.de", "a@b.de"}},
    {"mailto_prefix", "mailto:a@b.de", {"a@b.de"}},
    {"apostrophes_cannot_start_or_end", "'a@b.de'", {"a@b.de"}},
    {"backslash_ends_a_quoted_string", "\"Hans \\\"Hansi\\\" M\" <h@b.de>", {"h@b.de"}},
    {"no_at_sign", "ab.de", {}},
    {"nothing_before_at", "@b.de", {}},
    {"no_dot_in_domain", "a@bde", {}},
    {"domain_begins_with_dot", "a@.b.de", {}},
    {"domain_ends_with_hyphen", "a@b.de-", {}},
    {"domain_begins_with_underscore", "a@_b.de", {}},
    {"domain_ends_with_dot", "a@b.de.", {}},
    {"local_part_ends_with_dot", "a.@b.de", {}},
    {"local_part_begins_with_dot", ".a@b.de", {}},
    {"second_at_in_domain", "a@b@c.de", {}},
    {"at_as_last_character", "ab.de@", {}},
};

class AddressScan : public ::testing::TestWithParam<ScanCase> {};

TEST_P(AddressScan, AcceptsOnlyAddressShapedTokens) {
    EXPECT_THAT(ScanAddresses(GetParam().text), ElementsAreArray(GetParam().want));
}

INSTANTIATE_TEST_SUITE_P(Shapes, AddressScan, ::testing::ValuesIn(kScanCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ReceivedFor, TakesAddressesBetweenForAndAnEndingWord) {
    EXPECT_EQ(ParseReceivedFor("from a@x.de by mx for <b@y.de> (envelope-from c@z.de) for d@y.de;"),
              "b@y.de  d@y.de  ");
    EXPECT_EQ(ParseReceivedFor("by mx id 1 for:<b@y.de> smtp-auth e@y.de"), "b@y.de  ");
    EXPECT_EQ(ParseReceivedFor("by mx with FOR <b@y.de>"), "");
}

// The recipient is lower-cased and each pattern matched without regard to case, every match
// removed: "x-" leaves both addresses; with its switch off the pattern is ignored and only
// lower-casing remains.
TEST(RecipientFilter, RemovesEveryMatchCaseInsensitively) {
    EXPECT_EQ(FilterRecipient("POP-Anna@Firma.de", true, "^pop-", false, ""), "anna@firma.de");
    EXPECT_EQ(FilterRecipient("x-a@b.de x-c@d.de", true, "x-", false, "x"), "a@b.de c@d.de");
    EXPECT_EQ(FilterRecipient("Anna@Firma.de", false, "^pop-", false, ""), "anna@firma.de");
    // \S must keep its meaning: lower-casing the pattern would make it \s.
    EXPECT_EQ(FilterRecipient("box1+anna@firma.de", true, "^\\S+?\\+", false, ""), "anna@firma.de");
}

// A changed end pattern takes effect on the next call; the invalid pattern "([a-" leaves the
// lower-cased text, and across two calls it appears in the log once.
TEST(RecipientFilter, FollowsAChangedPatternAndLogsAnInvalidOneOnce) {
    EXPECT_EQ(FilterRecipient("a@b.provider.net", false, "", true, "\\.provider\\.net$"), "a@b");
    EXPECT_EQ(FilterRecipient("a@b.provider.net", false, "", true, "\\.net$"), "a@b.provider");
    const size_t before = Log().Backlog().size();
    EXPECT_EQ(FilterRecipient("POP-a@b.de", true, "([a-", false, ""), "pop-a@b.de");
    EXPECT_EQ(FilterRecipient("POP-c@b.de", true, "([a-", false, ""), "pop-c@b.de");
    const auto backlog = Log().Backlog();
    int logged = 0;
    for (size_t i = before > 0 ? before - 1 : 0; i < backlog.size(); ++i)
        if (backlog[i].find("([a-") != std::string::npos) ++logged;
    EXPECT_EQ(logged, 1);
}

TEST(HeaderAddressList, KeepsTheFirstAddressesOfAFloodOnly) {
    test::MessageTestFolder f;
    auto m = f.NewMessage({}, false);
    std::string text = "From: a@example.org\r\n";
    for (int i = 0; i < 5000; ++i) text += "X-Hop: 198.51." + std::to_string(i / 250) + "." + std::to_string(i % 250) + "\r\n";
    m->AppendText(text + "\r\nbody\r\n");
    ASSERT_EQ(m->ipList.size(), 256u);
    EXPECT_EQ(m->ipList.front(), "198.51.0.0");
    EXPECT_EQ(m->ipList.back(), "198.51.1.5");
}

}  // namespace
}  // namespace korvex
