// Message files: naming, appending, flushing and the file operations.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <clocale>
#include <filesystem>

#include "config/store/ccRegistry_Key.h"
#include "log/Catalogue.h"
#include "base/ccException.h"
#include "support/message_TestFolder.h"

namespace korvex {
namespace {
using test::LocalTime;
using test::MessageTestFolder;

// Reads one value under the Globals key. A missing key gives "<no key>" and a missing value gives
// "<missing>", so a failed lookup shows up plainly in an assertion message instead of as an empty
// string.
std::string globalsValue(RegistryStore& store, const std::string& name) {
    ccRegistry_Key key(store, ccRegistry_Key::Root::LocalMachine);
    if (!key.OpenSubKey(ProductKeyPath("Korvex") + "\\Globals")) return "<no key>";
    return key.ReadString(name, "<missing>");
}

// Seeds the store the way an earlier process would leave it: the stored number and the day, month
// and year it belongs to, all as strings. ASSERT_TRUE only returns from this helper, so the
// calling test keeps running if CreateSubKey fails.
void writeGlobals(RegistryStore& store, const std::string& num, const std::string& day,
                  const std::string& month, const std::string& year) {
    ccRegistry_Key key(store, ccRegistry_Key::Root::LocalMachine);
    ASSERT_TRUE(key.CreateSubKey(ProductKeyPath("Korvex") + "\\Globals"));
    key.WriteValue(ccRegistry_Value("Global_Message_Num", num));
    key.WriteValue(ccRegistry_Value("Day", day));
    key.WriteValue(ccRegistry_Value("Month", month));
    key.WriteValue(ccRegistry_Value("Year", year));
}

// The clock starts two seconds before midnight. Names on 3 March get numbers 1 and 2, NextToken
// returns the bare token with number 3, and the first name after midnight starts again at 1 under
// 20160304. The store then holds "100", the end of the first block for the new day, with the new
// date split into its parts.
TEST(MessageNaming, NumbersRunPerDayAndRestartAfterMidnight) {
    MessageTestFolder f;
    f.now = LocalTime(2016, 3, 3, 23, 59, 58);
    // A name is the date as yyyymmdd, the number padded to eight digits, then ".msg".
    EXPECT_EQ(f.namer().NextFileName(f.folder()), "2016030300000001.msg");
    EXPECT_EQ(f.namer().NextFileName(f.folder()), "2016030300000002.msg");
    EXPECT_EQ(f.namer().NextToken(), "2016030300000003");
    f.now = LocalTime(2016, 3, 4, 0, 0, 1);
    EXPECT_EQ(f.namer().NextFileName(f.folder()), "2016030400000001.msg");
    EXPECT_EQ(globalsValue(f.store(), "Global_Message_Num"), "100") << "the day's first block";
    EXPECT_EQ(globalsValue(f.store(), "Day"), "4");
    EXPECT_EQ(globalsValue(f.store(), "Month"), "3");
    EXPECT_EQ(globalsValue(f.store(), "Year"), "2016");
}

// The stored date equals the clock's date, so a freshly built namer goes on from the stored 41 and
// hands out 42.
TEST(MessageNaming, ANewProcessGoesOnFromTheStoredNumberInAnyPlausibleYear) {
    MessageTestFolder f;
    f.now = LocalTime(2031, 7, 9);
    writeGlobals(f.store(), "41", "9", "7", "2031");
    // The clock is a callable that captures f by reference, so the namer sees any later change to
    // f.now.
    MessageFileNamer restarted(&f.store(), [&] { return f.now; });
    EXPECT_EQ(restarted.NextFileName(f.folder()), "2031070900000042.msg");
}

// The store is written once per block of 100 numbers; a restart goes on
// after the block, so no number is handed out twice.
TEST(MessageNaming, NumbersComeInBlocksAndARestartGoesOnAfterTheBlock) {
    MessageTestFolder f;
    f.now = LocalTime(2031, 7, 9);
    // Numbers 1 to 100 use up the first block; during them the store only ever shows its end, 100.
    for (int i = 1; i <= 100; ++i) f.namer().NextToken();
    EXPECT_EQ(globalsValue(f.store(), "Global_Message_Num"), "100");
    // Number 101 lies outside the block, so the next block is stored (200) before 101 is handed
    // out.
    EXPECT_EQ(f.namer().NextToken(), "2031070900000101");
    EXPECT_EQ(globalsValue(f.store(), "Global_Message_Num"), "200");
    // A namer built afresh reads 200 and starts at 201. The unused rest of the block, 102 to 200,
    // is skipped rather than reused.
    MessageFileNamer restarted(&f.store(), [&] { return f.now; });
    EXPECT_EQ(restarted.NextToken(), "2031070900000201");
}

// f.now is not set here, and the expected name shows the folder's clock reads 3 March 2016. The
// stored day 2 differs from it, so the stored 17 is ignored and numbering restarts at 1.
TEST(MessageNaming, AStoredDateOfAnotherDayRestartsAtOne) {
    MessageTestFolder f;
    writeGlobals(f.store(), "17", "2", "3", "2016");
    EXPECT_EQ(f.namer().NextFileName(f.folder()), "2016030300000001.msg");
}

// Numbers 1 and 2 already have files in the folder, so NextFileName moves on to 3 and leaves the
// existing files untouched.
TEST(MessageNaming, AFileAlreadyOnDiskIsNeverHandedOutAgain) {
    MessageTestFolder f;
    test::WriteFileText(f.path("2016030300000001.msg"), "older message\r\n");
    test::WriteFileText(f.path("2016030300000002.msg"), "older message\r\n");
    EXPECT_EQ(f.namer().NextFileName(f.folder()), "2016030300000003.msg");
    EXPECT_EQ(test::ReadFileText(f.path("2016030300000001.msg")), "older message\r\n");
}

// The LF-only text is stored with CR LF line ends, which gives the same bytes as the CR LF text.
TEST(MessageAppend, BareLfAndCrLfTextsGiveTheSameFile) {
    MessageTestFolder f;
    auto lf = f.NewMessage("Subject: x\n\nline one\nline two\n");
    auto crlf = f.NewMessage("Subject: x\r\n\r\nline one\r\nline two\r\n");
    EXPECT_EQ(f.FileOf(*lf), "Subject: x\r\n\r\nline one\r\nline two\r\n");
    EXPECT_EQ(f.FileOf(*lf), f.FileOf(*crlf));
}

// Even without a final LF, the first text becomes a full CR LF line. In the appended chunk the
// 0x1A byte turns into a blank, and once FlushPending runs the trailing "c" is written as a line
// of its own.
TEST(MessageAppend, AChunkWithoutLineEndBecomesOneLineAndEofCharsBecomeBlanks) {
    MessageTestFolder f;
    auto m = f.NewMessage("no line end");
    m->AppendText("a\x1a" "b\nc");  // the piece after the last LF is kept as a line
    m->FlushPending();
    EXPECT_EQ(f.FileOf(*m), "no line end\r\na b\r\nc\r\n");
}

// Lines are buffered until the pending text would pass 1,000,000 bytes. Here 1000 lines of 998 x's
// plus CR LF fill exactly 1,000,000 bytes, and all of them stay pending. The line "y" (3 bytes
// with CR LF) would pass the limit, so the buffered million is written first and only those 3
// bytes stay pending. FlushPending then brings the file to 1,000,003.
TEST(MessageAppend, PendingLinesReachTheFileOnlyPastOneMillionBytes) {
    MessageTestFolder f;
    // The message starts empty, so every byte in the file comes from the appends below.
    auto m = f.NewMessage({}, false);
    const std::string line(998, 'x');  // 1000 bytes with CR LF
    for (int i = 0; i < 1000; ++i) m->AppendText(line + "\n");
    EXPECT_EQ(m->GetFileSize(), 0) << "1,000,000 bytes still fit";
    EXPECT_EQ(m->PendingBytes(), 1000000u);
    m->AppendText("y\n");
    EXPECT_EQ(m->GetFileSize(), 1000000);
    EXPECT_EQ(m->PendingBytes(), 3u);
    m->FlushPending();
    EXPECT_EQ(m->GetFileSize(), 1000003);
}

// With both switches set, the Disposition-Notification-To and Sensitivity lines are dropped, and
// so is the folded continuation of References. In the header, "" and <> are removed, leaving three
// blanks after "From:". The body keeps them.
TEST(MessageAppend, DroppedAndCleanedLinesFollowTheMessageSwitches) {
    MessageTestFolder f;
    auto m = f.NewMessage({}, false);
    m->removeReadReceipts = true;
    m->removeSensitivity = true;
    m->AppendText(
        "From: \"\" <> <a@b.de>\r\n"
        "Disposition-Notification-To: a@b.de\r\n"
        "Sensitivity: Private\r\n"
        "References: <1@x.de>\r\n"
        " <2@x.de>\r\n"
        "\r\nbody \"\" <>\r\n");
    m->FlushPending();
    EXPECT_EQ(f.FileOf(*m), "From:   <a@b.de>\r\nReferences: <1@x.de>\r\n\r\nbody \"\" <>\r\n");
}

// With replaceInvalidChars set, the 0x01 in the preamble before the first boundary becomes "?".
// Tab and form feed there stay, and the 0x01 in the part body is left alone.
TEST(MessageAppend, ControlCharactersOfTheMultipartPreambleAreReplacedWhenAsked) {
    MessageTestFolder f;
    auto m = f.NewMessage({}, false);
    m->replaceInvalidChars = true;
    m->AppendText("Content-Type: multipart/mixed; boundary=\"b0undary\"\r\n\r\n"
                  "pre\x01" "amble\t\x0c\r\n--b0undary\r\n"
                  "Content-Type: text/plain\r\n\r\nbody\x01\r\n");
    m->FlushPending();
    EXPECT_EQ(f.FileOf(*m), "Content-Type: multipart/mixed; boundary=\"b0undary\"\r\n\r\n"
                            "pre?amble\t\x0c\r\n--b0undary\r\nContent-Type: text/plain\r\n\r\nbody\x01\r\n");
}

// After DeleteFile the path no longer exists. GetFileSize then throws a ccException whose text is
// the catalogue's open-failed text filled in with the file name.
TEST(MessageFile, SizeOfAMissingFileRaisesTheCatalogueText) {
    MessageTestFolder f;
    auto m = f.NewMessage("Subject: x\r\n");
    m->DeleteFile();
    EXPECT_FALSE(std::filesystem::exists(m->FilePath()));
    try {
        m->GetFileSize();
        FAIL() << "no exception";
    } catch (const ccException& error) {
        EXPECT_EQ(error.Text(), CatalogueText(Text::MessageFileOpenFailed, m->fileName.c_str()));
    }
}

// ResetContent empties the file and puts the parse state back to the start, with both header flags
// set. Sender, subject, IP list and identity are cleared, and the spam and archive flags are
// reset. targetAddress keeps its value, including the trailing blank the parser adds, and
// useHeaders is false afterwards.
TEST(MessageFile, ResetContentEmptiesTheFileClearsTheIdentityAndKeepsTheTarget) {
    MessageTestFolder f;
    auto m = f.NewMessage("Message-ID: <1@x.de>\r\nX-KORVEX-TARGETADDRESS: t@local.de\r\n"
                          "From: a@b.de\r\nSubject: s\r\nReceived: from [10.0.0.1]\r\n\r\n");
    m->spamChecked = m->archived = true;
    m->ResetContent();
    EXPECT_EQ(m->GetFileSize(), 0);
    // found again in the rewritten header; kept it would be doubled
    EXPECT_EQ(m->messageIdentity, "");
    EXPECT_EQ(m->targetAddress, "t@local.de ");
    EXPECT_FALSE(m->useHeaders);
    EXPECT_EQ(m->senderAddress, "");
    EXPECT_EQ(m->subject, "");
    EXPECT_TRUE(m->ipList.empty());
    EXPECT_FALSE(m->spamChecked || m->archived);
    EXPECT_TRUE(m->parse.inHeader && m->parse.inPartHeader);
}

// CopyToFolder names the copy after the first 16 characters of the file name plus the given
// extension. It returns false rather than replace an existing copy, and with an empty extension it
// uses the full file name, ".msg" included.
TEST(MessageFile, CopyToFolderChangesTheExtensionAndNeverOverwrites) {
    MessageTestFolder f;
    std::filesystem::create_directory(f.path("archive"));
    auto m = f.NewMessage("Subject: first\r\n", false);
    ASSERT_TRUE(m->CopyToFolder(f.path("archive"), "eml"));
    const std::string target = f.path("archive") + "/" + m->fileName.substr(0, 16) + ".eml";
    EXPECT_EQ(test::ReadFileText(target), "Subject: first\r\n");
    m->AppendText("Subject: second\r\n");
    // The .eml target already exists, so this copy fails and the first copy keeps its text.
    EXPECT_FALSE(m->CopyToFolder(f.path("archive"), "eml"));
    EXPECT_EQ(test::ReadFileText(target), "Subject: first\r\n");
    EXPECT_TRUE(m->CopyToFolder(f.path("archive"), ""));
    EXPECT_EQ(test::ReadFileText(f.path("archive") + "/" + m->fileName), "Subject: first\r\nSubject: second\r\n");
}

// DateLine must write English day and month names whatever the C locale is. If the German locale
// is not installed, setlocale fails and leaves the locale as it was. Because EXPECT_EQ does not
// return, the saved locale is always restored.
TEST(MessageFile, DateLineUsesEnglishNamesWhateverTheLocale) {
    const char* old = std::setlocale(LC_ALL, nullptr);
    // The string setlocale returns may be overwritten by the next call, so it is copied before the
    // locale is switched.
    const std::string saved = old ? old : "C";
    std::setlocale(LC_ALL, "de_DE.UTF-8");  // may be missing; the names must not depend on it
    EXPECT_EQ(DateLine(LocalTime(2016, 3, 6, 9, 5, 7)), "Date: Sun, 06 Mar 2016 09:05:07\r\n");
    EXPECT_EQ(DateLine(LocalTime(2021, 12, 1, 23, 0, 0)), "Date: Wed, 01 Dec 2021 23:00:00\r\n");
    std::setlocale(LC_ALL, saved.c_str());
}

}  // namespace
}  // namespace korvex
