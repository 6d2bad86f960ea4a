// The virus scan inside a real processing cycle: POP3 from the test Dovecot,
// the engine on test signatures, delivery to the sink. One row per action on
// infected mail.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "filter/virus/CScanner.h"
#include "filter/virus/VirusScan.h"
#include "support/CycleTestSupport.h"
#include "support/DownloadTestSupport.h"
#include "support/VirusTestSupport.h"

namespace korvex {
namespace {

using test::CycleBench;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kUser = "alice";
constexpr const char* kOperator = "virus@corp.example";
constexpr const char* kRecipient = "anna@corp.example";

// One row per value of AV_Deliver_or_Divert: action is that value, and infectedTo lists, in order,
// the recipients each infected mail must reach.
struct ActionCase {
    const char* name;
    uint32_t action;
    std::vector<std::string> infectedTo;  // empty: not delivered
};

class VirusInTheCycle : public test::MailboxCycleTest, public ::testing::WithParamInterface<ActionCase> {
protected:
    VirusInTheCycle() : MailboxCycleTest(kUser) {}
    // Unloads the shared scanner and writes the test signatures into the bench's engine folder, so
    // the cycle's scan loads exactly those.
    void SetUp() override {
        MailboxCycleTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        CScanner::Instance().Unload();
        test::WriteTestSignatures(bench->folder.str() + "/" + kEngineFilesFolder);
    }
    void TearDown() override {
        MailboxCycleTest::TearDown();
        CScanner::Instance().Unload();
    }

    // Each mail gets kRecipient as its Envelope-To, the address clean mail is delivered to.
    void put(const std::string& mail) { PutMail(std::string("Envelope-To: ") + kRecipient + "\r\n" + mail); }
};

TEST_P(VirusInTheCycle, InfectedMailIsHandledByTheActionAndCleanMailPasses) {
    test::SmtpSinkProcess sink;
    bench->AddAccount(kUser, test::MailboxProtocol::Pop3);
    bench->UseLocalServer("127.0.0.1", sink.port());
    auto& app = *bench->app;
    app.Enable_Antivirus = 2;
    app.AV_Deliver_or_Divert = GetParam().action;
    app.Virus_Operator = kOperator;
    // Spam checks are off, so only the virus scan decides what happens to each mail.
    app.Enable_Antispam = false;
    // The same marker is hidden three ways: a plain attachment, a file inside a zip, and an
    // attachment of a mail forwarded whole. All three must be found.
    put(test::MailWithAttachment("base64-virus", "tool.exe", test::kTestMarker));
    put(test::MailWithAttachment("zipped-virus", "files.zip", test::ZipOf("inner.exe", test::kTestMarker)));
    put(test::ForwardedMail("forwarded-virus", test::MailWithAttachment("inner", "tool.exe", test::kTestMarker)));
    put(test::CleanMail("clean-mail"));
    ASSERT_TRUE(bench->Start());

    bench->Cycle(0);

    const auto got = sink.Messages();
    const std::string log = bench->LogText();
    const test::SinkMessage* clean = test::FindDelivered(got, "Subject: clean-mail");
    ASSERT_NE(clean, nullptr) << log;
    EXPECT_THAT(clean->rcptTos, ElementsAre(kRecipient));
    // Clean mail is passed on as it is, without the virusmail.eml wrapping that infected mail
    // gets.
    EXPECT_THAT(clean->data, Not(HasSubstr("virusmail.eml")));
    for (const char* subject : {"base64-virus", "zipped-virus", "forwarded-virus"}) {
        SCOPED_TRACE(subject);
        const test::SinkMessage* infected = test::FindDelivered(got, std::string("Subject: ") + subject);
        if (GetParam().infectedTo.empty()) {
            EXPECT_EQ(infected, nullptr);
            continue;
        }
        ASSERT_NE(infected, nullptr) << log;
        EXPECT_EQ(infected->rcptTos, GetParam().infectedTo);
        // Infected mail reaches its recipients as a warning mail, with the original attached as
        // virusmail.eml and the virus name in the text.
        EXPECT_THAT(infected->data, HasSubstr("Subject: Achtung Virus entdeckt!"));
        EXPECT_THAT(infected->data, HasSubstr("\tfilename=\"virusmail.eml\""));
        EXPECT_THAT(infected->data, HasSubstr("gefundener Virustyp........: Korvex.Test.Marker"));
    }
    // Example: the deleted row delivers only the clean mail (1); every other row delivers it plus
    // the three infected ones (4).
    EXPECT_EQ(got.size(), GetParam().infectedTo.empty() ? 1u : 4u);
    EXPECT_EQ(test::CountOf(log, "Virus festgestellt: "), 3u) << log;
    // One scan start for the whole cycle, although four mails were scanned.
    EXPECT_EQ(test::CountOf(log, "Virenscan startet..."), 1u);
    if (!GetParam().infectedTo.empty()) {
        // the statistics name the virus of each infected mail
        const std::string stats = test::ReadFileText(bench->folder / "mailstats.csv");
        EXPECT_EQ(test::CountOf(stats, "Korvex.Test.Marker"), 3u) << stats;
    }
}

// Values 0 to 3 send infected mail to the operator only, to the recipient only, to both, or to
// nobody.
INSTANTIATE_TEST_SUITE_P(All, VirusInTheCycle,
                         ::testing::Values(ActionCase{"divert_to_the_operator", 0, {kOperator}},
                                           ActionCase{"deliver_wrapped", 1, {kRecipient}},
                                           ActionCase{"operator_added", 2, {kRecipient, kOperator}},
                                           ActionCase{"deleted", 3, {}}),
                         [](const auto& info) { return std::string{info.param.name}; });

}  // namespace
}  // namespace korvex
