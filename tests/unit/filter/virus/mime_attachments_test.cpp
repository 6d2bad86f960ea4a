// What the MIME decoder hands to the scanners: every part decoded, attached
// messages followed, and mails beyond the limits refused rather than passed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "filter/virus/MimeAttachments.h"
#include "support/VirusTestSupport.h"

namespace korvex {
namespace {

using ::testing::Contains;
using ::testing::Field;
using ::testing::HasSubstr;

// Builds a multipart mail whose first part is plain text "hello". The second part takes the given
// headers and body.
std::string mailWithPart(const std::string& headers, const std::string& body) {
    return "From: a@b.example\r\nSubject: s\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"x\"\r\n\r\n"
           "--x\r\nContent-Type: text/plain\r\n\r\nhello\r\n--x\r\n" + headers + "\r\n" + body + "\r\n--x--\r\n";
}

struct DecodeCase {
    const char* name;
    std::string mail;
    std::string wantName;
    std::string wantData;
};
class DecodesEveryEncoding : public ::testing::TestWithParam<DecodeCase> {};

// Passes if the mail is not refused and any decoded part has the expected name and contains the
// expected data.
TEST_P(DecodesEveryEncoding, AndNamesThePart) {
    const DecodedMail mail = DecodeAttachments(GetParam().mail);
    ASSERT_EQ(mail.refusal, "");
    bool found = false;
    for (const auto& part : mail.parts)
        if (part.name == GetParam().wantName && part.data.find(GetParam().wantData) != std::string::npos) found = true;
    EXPECT_TRUE(found) << "parts: " << mail.parts.size();
}

// The cases cover base64, quoted-printable, uuencode as a part and inline in a plain body, and a
// forwarded mail whose inner attachment must be reached. In the quoted-printable body, =2D is a
// hyphen and an = at the line end joins the two lines, giving the expected text.
INSTANTIATE_TEST_SUITE_P(
    All, DecodesEveryEncoding,
    ::testing::Values(
        DecodeCase{"base64", test::MailWithAttachment("b", "tool.exe", test::kTestMarker), "tool.exe", test::kTestMarker},
        DecodeCase{"quoted_printable",
                   mailWithPart("Content-Type: text/html; name=\"page.html\"\r\nContent-Transfer-Encoding: quoted-printable\r\n",
                                "<p>KORVEX=2DHARMLESS=\r\n-AV</p>"),
                   "page.html", "<p>KORVEX-HARMLESS-AV</p>"},
        DecodeCase{"uuencode_part",
                   mailWithPart("Content-Type: application/octet-stream; name=\"u.bin\"\r\nContent-Transfer-Encoding: x-uuencode\r\n",
                                "begin 644 u.bin\r\n%:&5L;&\\`\r\n`\r\nend\r\n"),
                   "u.bin", "hello"},
        DecodeCase{"uuencode_inline",
                   "From: a@b.example\r\nSubject: s\r\n\r\nsee below\r\nbegin 644 old.txt\r\n%:&5L;&\\`\r\n`\r\nend\r\n",
                   "old.txt", "hello"},
        DecodeCase{"forwarded", test::ForwardedMail("f", test::MailWithAttachment("i", "inner.doc", "inner bytes")),
                   "inner.doc", "inner bytes"}),
    [](const auto& info) { return std::string{info.param.name}; });

// A part without a name is reported as part1. The hostile name is kept verbatim as a plain string;
// the decoder neither cleans nor refuses it.
TEST(MimeDecoder, UnnamedPartsGetANumberAndHostileNamesStayData) {
    const DecodedMail mail = DecodeAttachments(test::MailWithAttachment("h", "../../x;rm -rf ~.exe", "payload"));
    ASSERT_EQ(mail.refusal, "");
    EXPECT_THAT(mail.parts, Contains(Field(&Attachment::name, "part1")));
    EXPECT_THAT(mail.parts, Contains(Field(&Attachment::name, "../../x;rm -rf ~.exe")));
}

// Opens depth multipart levels with boundaries n0, n1, and so on, puts the marker at the bottom,
// and closes innermost first. For example, nested(2) closes n1 and then n0.
std::string nested(int depth) {
    std::string mail = "From: a@b.example\r\nSubject: deep\r\nMIME-Version: 1.0\r\n";
    for (int i = 0; i < depth; ++i)
        mail += "Content-Type: multipart/mixed; boundary=\"n" + std::to_string(i) + "\"\r\n\r\n--n" + std::to_string(i) + "\r\n";
    mail += "Content-Type: text/plain\r\n\r\n" + std::string(test::kTestMarker) + "\r\n";
    for (int i = depth - 1; i >= 0; --i) mail += "--n" + std::to_string(i) + "--\r\n";
    return mail;
}

struct RefusalCase {
    const char* name;
    std::string mail;
    // The cases set single fields by name. Every other field keeps its default, which is how the
    // first case tests the default depth limit.
    DecodeLimits limits;
    const char* why;
};
class RefusesWhatItCannotDecode : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(RefusesWhatItCannotDecode, WithAReason) {
    // Checks only that the refusal contains the reason fragment, not its full wording.
    EXPECT_THAT(DecodeAttachments(GetParam().mail, GetParam().limits).refusal, HasSubstr(GetParam().why));
}

// 40 levels exceed the default of 32. 3000 levels are still refused for depth although maxDepth
// allows 5000, so a second bound inside the parser applies below that. 20 bytes is smaller than
// any mail, and maxParts 1 is exceeded by the attachment mail.
INSTANTIATE_TEST_SUITE_P(
    All, RefusesWhatItCannotDecode,
    ::testing::Values(RefusalCase{"deeper_than_the_limit", nested(40), {}, "nested deeper than 32"},
                      RefusalCase{"deeper_than_the_parser_follows", nested(3000), {.maxDepth = 5000}, "nested deeper"},
                      RefusalCase{"larger_than_the_limit", test::CleanMail("big"), {.maxMessageBytes = 20}, "larger than"},
                      RefusalCase{"too_many_parts", test::MailWithAttachment("p", "a", "b"), {.maxParts = 1}, "more than 1 parts"}),
    [](const auto& info) { return std::string{info.param.name}; });

// 30 levels stay within the default 32, and the marker at the bottom is still decoded.
TEST(MimeDecoder, NestingWithinTheLimitIsFollowedToTheBottom) {
    const DecodedMail mail = DecodeAttachments(nested(30));
    ASSERT_EQ(mail.refusal, "");
    EXPECT_THAT(mail.parts, Contains(Field(&Attachment::data, HasSubstr(test::kTestMarker))));
}

}  // namespace
}  // namespace korvex
