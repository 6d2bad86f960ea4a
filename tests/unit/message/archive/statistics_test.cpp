// "mailstats.csv": the column line once, then one record per delivery.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "message/archive/Statistics.h"
#include "support/message_TestFolder.h"

namespace korvex {
namespace {
namespace fs = std::filesystem;
using test::MessageTestFolder;
using test::ReadFileText;
using ::testing::StartsWith;

// The one message text every record is built from; the size column is its byte count, so the
// expected size is taken from kText.size() instead of being written out.
const std::string kText = "From: a@outside.example\r\nSubject: s\r\n\r\nbody\r\n";

class StatisticsTest : public ::testing::Test {
protected:
    // Path of the statistics file inside the test folder, the file that WriteStatistics appends
    // to.
    std::string csv() const { return folder.path(kStatisticsFileName); }
    // Sets the three message fields a record takes: sender, subject and virus name. The default
    // empty virus name gives the empty quoted last column "" in the expected lines.
    std::unique_ptr<cMessage> Message(const std::string& sender, const std::string& subject,
                                      const std::string& virus = "") {
        auto message = folder.NewMessage(kText);
        message->senderAddress = sender;
        message->subject = subject;
        message->virusName = virus;
        return message;
    }
    // Builds the expected "time and date" column as the locale's %c form of the local time, so the
    // expectations follow the machine's time zone and locale instead of fixed text.
    static std::string When(std::time_t t) {
        std::tm local{};
        localtime_r(&t, &local);
        char text[128];
        std::strftime(text, sizeof text, "%c", &local);
        return text;
    }

    MessageTestFolder folder;
    // One fixed local time shared by every record, so both expected lines of the first test carry
    // the same date text.
    const std::time_t when = test::LocalTime(2016, 3, 3, 10, 30);
};

// The first call finds no file and writes the column line before its record; the second call
// appends only its record. A recipient list with a comma stays one quoted column.
TEST_F(StatisticsTest, ColumnLineOnlyBeforeTheFirstRecord) {
    auto first = Message("a@outside.example", "one");
    auto second = Message("b@outside.example", "two");

    WriteStatistics(*first, "x@corp.example", folder.folder(), when);
    WriteStatistics(*second, "y@corp.example, z@corp.example", folder.folder(), when);

    // Size is the only unquoted column in a record.
    const std::string size = std::to_string(kText.size());
    EXPECT_EQ(ReadFileText(csv()),
              "\"time and date\";\"from\";\"to\";\"size\";\"subject\";\"virus\"\r\n"
              "\"" + When(when) + "\";\"a@outside.example\";\"x@corp.example\";" + size + ";\"one\";\"\"\r\n"
              "\"" + When(when) + "\";\"b@outside.example\";\"y@corp.example, z@corp.example\";" + size +
              ";\"two\";\"\"\r\n");
}

TEST_F(StatisticsTest, SenderQuotesBecomeApostrophesSubjectStaysAsItIs) {
    auto message = Message("\"Boss\" <boss@outside.example>", "say \"hi\"", "EICAR-Test");
    WriteStatistics(*message, "x@corp.example", folder.folder(), when);
    const std::string text = ReadFileText(csv());
    EXPECT_THAT(text, ::testing::HasSubstr(";\"'Boss' <boss@outside.example>\";"));
    EXPECT_THAT(text, ::testing::HasSubstr(";\"say \"hi\"\";\"EICAR-Test\"\r\n"));
}

// Any existing content counts as a column line already written, so the new record follows the old
// line directly with no header in between.
TEST_F(StatisticsTest, FileWithContentGetsNoColumnLine) {
    test::WriteFileText(csv(), "older;record\r\n");
    auto message = Message("a@outside.example", "one");
    WriteStatistics(*message, "x@corp.example", folder.folder(), when);
    EXPECT_THAT(ReadFileText(csv()), StartsWith("older;record\r\n\"" + When(when) + "\";"));
}

// The target folder does not exist: the call must not throw and must not create the folder, so the
// record is lost.
TEST_F(StatisticsTest, UnwritableFolderLosesTheRecordQuietly) {
    auto message = Message("a@outside.example", "one");
    EXPECT_NO_THROW(WriteStatistics(*message, "x@corp.example", folder.path("missing"), when));
    EXPECT_FALSE(fs::exists(folder.path("missing")));
}

// Senders, recipients and subjects of all mail: owner and group only, also
// for a file an older release or a loose umask left readable by everyone.
struct StatisticsModeCase {
    // Suffix of the generated test name.
    const char* name;
    int existingMode;  // -1: no file yet
    // Process umask in effect while WriteStatistics runs.
    mode_t umaskValue;
    // Permission bits expected afterwards, including the setuid, setgid and sticky bits.
    mode_t wanted;
};

class StatisticsMode : public ::testing::TestWithParam<StatisticsModeCase> {};

TEST_P(StatisticsMode, FileEndsUpNoWiderThanOwnerAndGroupRead) {
    MessageTestFolder folder;
    const std::string csv = folder.path(kStatisticsFileName);
    // Only the cases with an existing mode start from an old file, chmodded before the write.
    if (GetParam().existingMode >= 0) {
        test::WriteFileText(csv, "older;record\r\n");
        ASSERT_EQ(::chmod(csv.c_str(), static_cast<mode_t>(GetParam().existingMode)), 0);
    }
    auto message = folder.NewMessage(kText);
    // umask is process-wide, so the previous value is put back right after the call and later
    // tests are not affected.
    const mode_t savedUmask = ::umask(GetParam().umaskValue);
    WriteStatistics(*message, "x@corp.example", folder.folder(), test::LocalTime(2016, 3, 3, 10, 30));
    ::umask(savedUmask);
    struct stat info {};
    ASSERT_EQ(::stat(csv.c_str(), &info), 0);
    // Masking with 07777 drops the file-type bits of st_mode; on failure the actual mode is
    // printed in octal.
    EXPECT_EQ(info.st_mode & 07777, GetParam().wanted) << std::oct << (info.st_mode & 07777);
    // Narrowing the mode must not cost the record itself.
    EXPECT_NE(ReadFileText(csv).find("\"x@corp.example\""), std::string::npos) << "the record is written too";
}

// Worked cases: a new file gets 0640 under umask 0 as under 022, so the result does not depend on
// the umask; 0644 and 0666 are narrowed to 0640; an existing 0600 stays 0600, so bits are only
// taken away, never added.
INSTANTIATE_TEST_SUITE_P(Cases, StatisticsMode,
                         ::testing::Values(StatisticsModeCase{"created_under_umask_022", -1, 022, 0640},
                                           StatisticsModeCase{"created_under_umask_0", -1, 0, 0640},
                                           StatisticsModeCase{"world_readable_is_narrowed", 0644, 022, 0640},
                                           StatisticsModeCase{"world_writable_is_narrowed", 0666, 0, 0640},
                                           StatisticsModeCase{"narrower_stays", 0600, 022, 0600}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace korvex
