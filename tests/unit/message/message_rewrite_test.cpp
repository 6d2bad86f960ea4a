// Header rewrites of message files.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "base/ccException.h"
#include "support/message_TestFolder.h"

namespace korvex {
namespace {
using test::MessageTestFolder;

// One row of the table: the file text before, the rewrite applied to it, and the exact file
// expected after.
struct RewriteCase {
    const char* name;
    std::string before;
    void (*rewrite)(cMessage&);
    std::string after;
    // A false row also checks that the archived flag, which the test sets, stays set.
    bool rewrites = true;  // false: the operation leaves the message alone
};

// kBody starts with the empty line that ends the header, and it carries lines that look like
// headers. Every case therefore also checks that no rewrite touches the body.
const std::string kBody = "\r\nbody line\r\nX-Ignore: This\r\nSubject: quoted forward\r\n";

// Header names match without regard to case. A replaced header keeps the first match's place, and
// the later duplicates and folded lines go with it. A missing header is added just before the
// empty line, and nowhere if there is none. A subject tag goes in front, with a trailing blank.
// For the broken sender domain, the empty lines between header blocks are removed up to the real
// one, and body lines stay.
const RewriteCase kRewriteCases[] = {
    {"two_spam_headers_become_one_in_place_of_the_first",
     "From: a@b.de\r\nX-KORVEX-SPAMCHECK: old1\r\nSubject: s\r\nx-korvex-spamcheck: old2\r\n" + kBody,
     [](cMessage& m) { m.SetHeader("X-KORVEX-SPAMCHECK", "clean"); },
     "From: a@b.de\r\nX-KORVEX-SPAMCHECK: clean\r\nSubject: s\r\n" + kBody},
    {"missing_header_is_added_before_the_empty_line", "From: a@b.de\r\nSubject: s\r\n" + kBody,
     [](cMessage& m) { m.SetHeader("X-KORVEX-TARGETADDRESS", "t@firma.de"); },
     "From: a@b.de\r\nSubject: s\r\nX-KORVEX-TARGETADDRESS: t@firma.de\r\n" + kBody},
    {"no_empty_line_means_no_place_to_add", "From: a@b.de\r\nSubject: s\r\n",
     [](cMessage& m) { m.SetHeader("X-KORVEX-SPAMCHECK", "clean"); }, "From: a@b.de\r\nSubject: s\r\n"},
    {"set_or_add_replaces_the_first_containing_line_only",
     "X-IC-TransferState: 1\r\nX-Other: X-IC-TransferState: 2\r\n" + kBody,
     [](cMessage& m) { m.SetOrAddHeader("X-IC-TransferState", "3"); },
     "X-IC-TransferState: 3\r\nX-Other: X-IC-TransferState: 2\r\n" + kBody},
    {"set_or_add_adds_when_absent", "From: a@b.de\r\n" + kBody,
     [](cMessage& m) { m.SetOrAddHeader("X-IC-OriginalTo", "a@firma.de"); },
     "From: a@b.de\r\nX-IC-OriginalTo: a@firma.de\r\n" + kBody},
    {"tag_subject_plain", "Subject: Hello\r\n" + kBody, [](cMessage& m) { m.TagSubject("[SPAM]"); },
     "Subject: [SPAM] Hello \r\n" + kBody},
    {"tag_subject_encoded_word", "Subject: =?utf-8?B?SGFsbG8=?=\r\n" + kBody,
     [](cMessage& m) { m.TagSubject("[SPAM]"); },
     "Subject: =?utf-8?B?" "?= [SPAM]  =?utf-8?B?SGFsbG8=?=\r\n" + kBody},
    {"tag_subject_incomplete_encoded_word", "Subject: =?utf-8?B?SGFs\r\n" + kBody,
     [](cMessage& m) { m.TagSubject("[SPAM]"); }, "Subject: [SPAM] =?utf-8?B?SGFs \r\n" + kBody},
    {"set_subject_adds_a_missing_subject", "From: a@b.de\r\n" + kBody,
     [](cMessage& m) { m.SetSubject("neu"); }, "From: a@b.de\r\nSubject: neu\r\n" + kBody},
    {"insert_message_id_replaces_the_header_line",
     "Message-ID: <old@x.de>\r\nFrom: a@b.de\r\n\r\nMessage-ID: <quoted@x.de>\r\n",
     [](cMessage& m) { m.InsertMessageId(); },
     "Message-ID: @FILE@\r\nFrom: a@b.de\r\n\r\nMessage-ID: <quoted@x.de>\r\n"},
    {"strip_closing_parenthesis_of_the_last_line", "Subject: (a)\r\n\r\nbody)\r\nend)\r\n",
     [](cMessage& m) { m.StripClosingParenthesis(); }, "Subject: (a)\r\n\r\nbody)\r\nend\r\n"},
    {"prepend_text", "Subject: s\r\n\r\nbody\r\n",
     [](cMessage& m) { m.PrependText("Received: by korvex\r\n"); },
     "Received: by korvex\r\nSubject: s\r\n\r\nbody\r\n"},
    {"sender_domain_repair_joins_the_header",
     "From: x@broken-mailer.example\r\nSubject: s\r\n\r\nMIME-Version: 1.0\r\n\r\nThread-Topic: t\r\n"
     "Thread-Index: AcZ\r\n\r\nbody\r\n\r\nThread-Topic: stays in the body\r\n",
     [](cMessage& m) { m.RepairSenderDomain("broken-mailer.example"); },
     "From: x@broken-mailer.example\r\nSubject: s\r\nMIME-Version: 1.0\r\nThread-Topic: t\r\n"
     "Thread-Index: AcZ\r\n\r\nbody\r\n\r\nThread-Topic: stays in the body\r\n"},
    // A folded header that is replaced loses its continuation lines with it.
    {"set_header_drops_the_folded_rest", "X-KORVEX-SPAMCHECK: old\r\n\tfolded old\r\nSubject: s\r\n" + kBody,
     [](cMessage& m) { m.SetHeader("X-KORVEX-SPAMCHECK", "clean"); },
     "X-KORVEX-SPAMCHECK: clean\r\nSubject: s\r\n" + kBody},
    {"set_or_add_drops_the_folded_rest", "X-IC-TransferState: 1\r\n 2\r\nFrom: a@b.de\r\n" + kBody,
     [](cMessage& m) { m.SetOrAddHeader("X-IC-TransferState", "3"); },
     "X-IC-TransferState: 3\r\nFrom: a@b.de\r\n" + kBody},
    {"tag_subject_folded", "Subject: Hello\r\n  folded world\r\nFrom: a@b.de\r\n" + kBody,
     [](cMessage& m) { m.TagSubject("[SPAM]"); }, "Subject: [SPAM] Hello folded world \r\nFrom: a@b.de\r\n" + kBody},
    {"insert_message_id_drops_the_folded_rest", "Message-ID:\r\n <old@x.de>\r\nFrom: a@b.de\r\n\r\nb\r\n",
     [](cMessage& m) { m.InsertMessageId(); }, "Message-ID: @FILE@\r\nFrom: a@b.de\r\n\r\nb\r\n"},
    {"other_folded_headers_stay", "Received: from a\r\n\tby b\r\nSubject: s\r\n" + kBody,
     [](cMessage& m) { m.SetHeader("X-KORVEX-SPAMCHECK", "clean"); },
     "Received: from a\r\n\tby b\r\nSubject: s\r\nX-KORVEX-SPAMCHECK: clean\r\n" + kBody},
    {"tag_subject_once", "Subject: [SPAM] Hello\r\n" + kBody, [](cMessage& m) { m.TagSubject("[SPAM]"); },
     "Subject: [SPAM] Hello\r\n" + kBody, false},
    {"sender_domain_repair_leaves_other_senders_alone",
     "From: x@elsewhere.example\r\nSubject: s\r\n\r\nMIME-Version: 1.0\r\n",
     [](cMessage& m) { m.RepairSenderDomain("broken-mailer.example"); },
     "From: x@elsewhere.example\r\nSubject: s\r\n\r\nMIME-Version: 1.0\r\n", false},
};

// Value-parameterized fixture: one test instance per row of kRewriteCases.
class Rewrite : public ::testing::TestWithParam<RewriteCase> {};

// The message starts marked archived. A rewrite that changes the file clears the flag, and one
// that changes nothing keeps it. In both cases no ".old" file may be left behind.
TEST_P(Rewrite, ChangesOnlyWhatItShould) {
    const RewriteCase& c = GetParam();
    MessageTestFolder f;
    auto m = f.NewMessage(c.before);
    m->archived = true;
    c.rewrite(*m);
    std::string want = c.after;
    // In the Message-ID rows, the expected text holds @FILE@ where the message's own file name
    // goes, and the name is swapped in before the compare.
    if (auto at = want.find("@FILE@"); at != std::string::npos) want.replace(at, 6, m->fileName);
    EXPECT_EQ(f.FileOf(*m), want);
    EXPECT_EQ(m->archived, !c.rewrites);
    EXPECT_FALSE(std::filesystem::exists(m->FilePath() + ".old"));
}

// Each instance is named after its row, so a failure points to the case. gtest needs these names
// to be unique and made only of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, Rewrite, ::testing::ValuesIn(kRewriteCases),
                         [](const auto& info) { return std::string(info.param.name); });

// After each rewrite the parsed fields come from the new file. The subject carries the tag and the
// parser's trailing blank, and sender and To keep their values after a header is added.
TEST(RewriteFields, TheParsedFieldsFollowTheNewFile) {
    MessageTestFolder f;
    auto m = f.NewMessage("From: a@b.de\r\nSubject: Hello\r\nTo: x@firma.de\r\n\r\nbody\r\n");
    m->TagSubject("[SPAM]");
    EXPECT_EQ(m->subject, "[SPAM] Hello ");
    m->SetHeader("X-KORVEX-TARGETADDRESS", "t@firma.de");
    EXPECT_FALSE(m->useHeaders);
    EXPECT_EQ(m->senderAddress, "a@b.de");
    EXPECT_EQ(m->toText, "x@firma.de ");
}

// messageIdentity stays "<a@x> " through several rewrites. A second TagSubject with the same tag
// adds nothing, so the tag appears only once.
TEST(RewriteFields, TheIdentityIsTheSameHoweverOftenACopyWasRewritten) {
    MessageTestFolder f;
    auto m = f.NewMessage("Message-ID: <a@x>\r\nSubject: s\r\n\r\nbody\r\n");
    const std::string identity = m->messageIdentity;
    ASSERT_EQ(identity, "<a@x> ");
    for (int i = 0; i < 3; ++i) m->SetHeader("X-KORVEX-SPAMCHECK", std::to_string(i));
    m->TagSubject("[T]");
    m->TagSubject("[T]");
    EXPECT_EQ(m->messageIdentity, identity);
    EXPECT_EQ(m->subject, "[T] s ");
}

// The name matches without regard to case, and X-Spammer and the body line are not counted. The
// value of the last match is returned with its leading blank, and an absent name gives "". The
// file is not left locked afterwards.
TEST(RewriteFields, GetHeaderValueReadsTheLastTopLevelHeader) {
    MessageTestFolder f;
    auto m = f.NewMessage("X-Spam: one\r\nx-spam: two\r\nX-Spammer: no\r\n\r\nX-Spam: body\r\n");
    EXPECT_EQ(m->GetHeaderValue("X-SPAM"), " two");
    EXPECT_EQ(m->GetHeaderValue("X-Absent"), "");
    EXPECT_FALSE(m->IsFileLocked());
}

// A rewrite that fails after the file has been moved to ".old" puts the whole
// message back. The write of the new file is made to fail with a file size
// limit, in a child process so the limit does not reach the other tests.
TEST(RewriteFailure, TheMessageFileStillHoldsTheWholeMessage) {
    MessageTestFolder f;
    // The 4000-byte body puts the rewritten file well above the child's 1000-byte limit, so the
    // new write fails partway.
    const std::string original = "Subject: keep me\r\n\r\n" + std::string(4000, 'b') + "\r\n";
    auto m = f.NewMessage(original);
    // The flags are set beforehand so the child can check they survive the failed rewrite.
    m->archived = m->virusScanned = m->spamChecked = true;
    // Only the child runs the rewrite. The parent checks the file on disk after the child exits.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        // Soft and hard file size limits are both 1000 bytes and hold only in the child.
        rlimit limit{1000, 1000};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        int code = 0;
        try {
            m->SetHeader("X-KORVEX-SPAMCHECK", "clean");
            code = 2;  // the rewrite should not have succeeded
        } catch (const ccException&) {
            code = m->subject == "keep me " ? 0 : 3;
            if (!m->archived || !m->virusScanned || !m->spamChecked) code = 4;
        }
        ::_exit(code);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // A child ended by a signal fails here, rather than yielding a meaningless exit code.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "2: no failure, 3: fields not restored, 4: state flags lost";
    // The file must hold exactly the original text after the restore.
    EXPECT_EQ(f.FileOf(*m), original);
    EXPECT_FALSE(std::filesystem::exists(m->FilePath() + ".old"));
}

}  // namespace
}  // namespace korvex
