// The scan of the queue with the engine on test signatures: what is found
// where it hides, and what each action makes of an infected mail.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "filter/virus/CScanner.h"
#include "filter/virus/VirusScan.h"
#include "filter/virus/VirusWarningMail.h"
#include "log/LogWriter.h"
#include "support/VirusTestSupport.h"
#include "support/message_TestFolder.h"

namespace korvex {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The operator address. The tests expect it as the warning's To line, the divert target and the
// added candidate.
constexpr const char* kOperator = "virus@corp.example";

// Loads test signatures into the CScanner singleton. Unloading first keeps an earlier test's
// engine from surviving, so Initialise reads this folder, and TearDown unloads again for the next
// test.
class EngineScan : public ::testing::Test {
protected:
    void SetUp() override {
        test::WriteTestSignatures(folder.path(kEngineFilesFolder));
        CScanner::Instance().Unload();
        ASSERT_TRUE(CScanner::Instance().Initialise(folder.path(kEngineFilesFolder)));
        settings.mode = 2;
        settings.operatorAddress = kOperator;
        settings.hostName = "gateway";
        settings.engineFolder = folder.path(kEngineFilesFolder);
    }
    void TearDown() override { CScanner::Instance().Unload(); }

    // Each queued message has one envelope candidate, so the action tests can see the operator
    // appended to it.
    std::unique_ptr<cMessage> queued(const std::string& text) {
        auto message = folder.NewMessage(text);
        message->envelopeCandidates = "anna@corp.example";
        return message;
    }

    test::MessageTestFolder folder;
    VirusSettings settings;
};

struct HidingCase {
    const char* name;
    std::string mail;
    const char* virus;  // nullptr: clean
};
class FindsTheTestVirus : public EngineScan, public ::testing::WithParamInterface<HidingCase> {};

// Exactly one message is scanned and it stays queued in every case here. virusScanned is set for
// clean and infected mail alike.
TEST_P(FindsTheTestVirus, WhereverItHides) {
    MessageQueue queue;
    queue.push_back(queued(GetParam().mail));
    const VirusScanReport report = ScanQueue(queue, settings);
    EXPECT_EQ(report.scanned, 1u);
    ASSERT_EQ(queue.size(), 1u);
    if (GetParam().virus == nullptr) {
        EXPECT_FALSE(queue[0]->infected);
        EXPECT_EQ(queue[0]->virusName, "");
        EXPECT_TRUE(test::LoggedRecently("Keine Viren gefunden."));
    } else {
        EXPECT_TRUE(queue[0]->infected);
        EXPECT_THAT(queue[0]->virusName, HasSubstr(GetParam().virus));
        EXPECT_TRUE(test::LoggedRecently("Virus festgestellt: "));
    }
    EXPECT_TRUE(queue[0]->virusScanned);
}

// The marker is hidden behind a prefix, found by file hash, inside a zip and inside a forwarded
// mail. A mail too deep to decode counts as infected with a not-scanned reason instead of passing.
INSTANTIATE_TEST_SUITE_P(
    All, FindsTheTestVirus,
    ::testing::Values(
        HidingCase{"base64_attachment", test::MailWithAttachment("a", "tool.exe", std::string("MZ..") + test::kTestMarker),
                   "Korvex.Test.Marker"},
        HidingCase{"by_hash", test::MailWithAttachment("h", "note.txt", test::kHashedFileContent), "Korvex.Test.Hash"},
        HidingCase{"in_a_zip", test::MailWithAttachment("z", "files.zip", test::ZipOf("inner.exe", test::kTestMarker)),
                   "Korvex.Test.Marker"},
        HidingCase{"in_a_forwarded_mail",
                   test::ForwardedMail("f", test::MailWithAttachment("i", "tool.exe", test::kTestMarker)),
                   "Korvex.Test.Marker"},
        HidingCase{"undecodable_counts_as_infected",
                   [] {
                       // Builds 40 nested multipart levels and closes none of them.
                       std::string mail = "From: a@b.example\r\nSubject: deep\r\nMIME-Version: 1.0\r\n";
                       for (int i = 0; i < 40; ++i)
                           mail += "Content-Type: multipart/mixed; boundary=\"n" + std::to_string(i) + "\"\r\n\r\n--n" +
                                   std::to_string(i) + "\r\n";
                       return mail + "Content-Type: text/plain\r\n\r\nhi\r\n";
                   }(),
                   "not scanned: nested deeper"},
        HidingCase{"clean", test::MailWithAttachment("c", "letter.pdf", "%PDF-1.4 nothing"), nullptr}),
    [](const auto& info) { return std::string{info.param.name}; });

// The action codes as the case names show: 0 diverts, 1 delivers wrapped, 2 adds the operator and
// 3 deletes.
struct ActionCase {
    const char* name;
    uint32_t action;
    bool useHeaders;
    const char* target;
    // nullptr means the envelope candidates are not checked.
    const char* candidates;
};
class InfectedMail : public EngineScan, public ::testing::WithParamInterface<ActionCase> {};

// Keeps the file text from before the scan, so it can be found unchanged inside the warning mail.
TEST_P(InfectedMail, IsWrappedAndHandledByTheAction) {
    settings.action = GetParam().action;
    MessageQueue queue;
    queue.push_back(queued(test::MailWithAttachment("bad", "tool.exe", test::kTestMarker)));
    const std::string original = folder.FileOf(*queue[0]);
    const std::string path = queue[0]->FilePath();
    ScanQueue(queue, settings);
    // Action 3 removes both the queue entry and the file, so there is no warning mail to check.
    if (GetParam().action == 3) {
        EXPECT_TRUE(queue.empty());
        EXPECT_FALSE(std::filesystem::exists(path));
        return;
    }
    ASSERT_EQ(queue.size(), 1u);
    const cMessage& message = *queue[0];
    const std::string file = folder.FileOf(message);
    // The boundary is derived from the message's file name and is used for the closing line
    // checked below.
    const std::string boundary = VirusWarningBoundary(message.fileName);
    EXPECT_THAT(file, StartsWith("To: " + std::string(kOperator) + "\r\nFrom: Korvex Virus Detection on gateway <"));
    EXPECT_THAT(file, HasSubstr("Subject: Achtung Virus entdeckt!\r\n"));
    EXPECT_THAT(file, HasSubstr("gefundener Virustyp........: Korvex.Test.Marker"));
    EXPECT_THAT(file, HasSubstr("Befallene Email kam von....: sender@outside.example"));
    // The original mail follows the attachment headers as virusmail.eml, byte for byte.
    EXPECT_THAT(file, HasSubstr("\tfilename=\"virusmail.eml\"\r\n\r\n" + original));
    EXPECT_THAT(file, EndsWith("\r\n--" + boundary + "--\r\n"));
    EXPECT_EQ(message.useHeaders, GetParam().useHeaders);
    EXPECT_EQ(message.targetAddress, GetParam().target);
    if (GetParam().candidates) {
        EXPECT_EQ(message.envelopeCandidates, GetParam().candidates);
    }
    // Only action 0 writes the target header into the file. The other actions keep the original
    // recipients or add to them.
    EXPECT_EQ(GetParam().action == 0, file.find("X-KORVEX-TARGETADDRESS: " + std::string(kOperator)) != std::string::npos);
    // scanned once: the wrapped mail still holds the virus and must not be wrapped again
    EXPECT_TRUE(message.virusScanned);
    // The wrapped mail still contains the marker, but because virusScanned is set, a second scan
    // leaves the file as it was.
    ScanQueue(queue, settings);
    EXPECT_EQ(folder.FileOf(*queue[0]), file);
}

// For action 2, the target is a blank followed by the operator address. The candidates become the
// queued one, a blank and the operator address.
INSTANTIATE_TEST_SUITE_P(All, InfectedMail,
                         ::testing::Values(ActionCase{"divert_to_the_operator", 0, false, kOperator, nullptr},
                                           ActionCase{"deliver_wrapped", 1, true, "", "anna@corp.example"},
                                           ActionCase{"operator_added", 2, true, " virus@corp.example",
                                                      "anna@corp.example virus@corp.example"},
                                           ActionCase{"deleted", 3, true, "", nullptr}),
                         [](const auto& info) { return std::string{info.param.name}; });

TEST_F(EngineScan, TheExternalScannersReportIsShownInTheWarning) {
    settings.mode = 1;
    // The script prints its first argument followed by ": Korvex.Ext FOUND" and exits 1. The virus
    // name is taken from that line.
    settings.external.program = folder.path("scan.sh");
    test::WriteFileText(settings.external.program, "#!/bin/sh\necho \"$1: Korvex.Ext FOUND\"\nexit 1\n");
    std::filesystem::permissions(settings.external.program, std::filesystem::perms::owner_all);
    // Because the work folder is the test folder, the report line starts with that folder and
    // "/scantemp.".
    settings.external.workFolder = folder.folder();
    MessageQueue queue;
    queue.push_back(queued(test::MailWithAttachment("a", "tool.exe", "anything")));
    ScanQueue(queue, settings);
    EXPECT_EQ(queue[0]->virusName, "Korvex.Ext");
    EXPECT_THAT(folder.FileOf(*queue[0]),
                HasSubstr("ausgegeben:\r\n" + folder.folder() + "/scantemp."));  // text 84, then the report
    EXPECT_THAT(folder.FileOf(*queue[0]), HasSubstr("/attachment: Korvex.Ext FOUND\r\n"));  // the text part comes first
}

TEST_F(EngineScan, AnExternalScannerThatCannotRunDivertsTheMail) {
    settings.mode = 1;
    settings.action = 0;
    // /bin/true would report clean, but the work folder does not exist, so no private scan folder
    // can be made. The mail counts as infected, and action 0 diverts it to the operator.
    settings.external.program = "/bin/true";
    settings.external.workFolder = folder.path("no-such-folder");  // the private folder cannot be made
    MessageQueue queue;
    queue.push_back(queued(test::MailWithAttachment("a", "letter.pdf", "harmless")));
    ScanQueue(queue, settings);
    EXPECT_TRUE(queue[0]->infected);
    EXPECT_EQ(queue[0]->targetAddress, kOperator);
    EXPECT_THAT(queue[0]->virusName, HasSubstr("not scanned: "));
    EXPECT_TRUE(test::LoggedRecently("could not be scanned"));
}

TEST_F(EngineScan, WithoutSignaturesTheEngineIsUnavailableAndMailPasses) {
    // The engine is unloaded and pointed at an empty folder. With no signatures the engine is
    // unavailable, so the marker passes and only the log notes it.
    CScanner::Instance().Unload();
    settings.engineFolder = folder.path("empty");
    std::filesystem::create_directories(settings.engineFolder);
    MessageQueue queue;
    queue.push_back(queued(test::MailWithAttachment("a", "tool.exe", test::kTestMarker)));
    ScanQueue(queue, settings);
    EXPECT_FALSE(queue[0]->infected);
    EXPECT_TRUE(test::LoggedRecently("Scan engine unavailable"));
}

}  // namespace
}  // namespace korvex
