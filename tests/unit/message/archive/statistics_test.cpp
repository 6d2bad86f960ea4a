// "mailstats.csv": the column line once, then one record per delivery.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "message/archive/Statistics.h"
#include "support/message_TestFolder.h"

namespace korvex {
namespace {
namespace fs = std::filesystem;
using test::MessageTestFolder;
using test::ReadFileText;
using ::testing::StartsWith;

const std::string kText = "From: a@outside.example\r\nSubject: s\r\n\r\nbody\r\n";

class StatisticsTest : public ::testing::Test {
protected:
    std::string csv() const { return folder.path(kStatisticsFileName); }
    std::unique_ptr<cMessage> Message(const std::string& sender, const std::string& subject,
                                      const std::string& virus = "") {
        auto message = folder.NewMessage(kText);
        message->senderAddress = sender;
        message->subject = subject;
        message->virusName = virus;
        return message;
    }
    static std::string When(std::time_t t) {
        std::tm local{};
        localtime_r(&t, &local);
        char text[128];
        std::strftime(text, sizeof text, "%c", &local);
        return text;
    }

    MessageTestFolder folder;
    const std::time_t when = test::LocalTime(2016, 3, 3, 10, 30);
};

TEST_F(StatisticsTest, ColumnLineOnlyBeforeTheFirstRecord) {
    auto first = Message("a@outside.example", "one");
    auto second = Message("b@outside.example", "two");

    WriteStatistics(*first, "x@corp.example", folder.folder(), when);
    WriteStatistics(*second, "y@corp.example, z@corp.example", folder.folder(), when);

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

TEST_F(StatisticsTest, FileWithContentGetsNoColumnLine) {
    test::WriteFileText(csv(), "older;record\r\n");
    auto message = Message("a@outside.example", "one");
    WriteStatistics(*message, "x@corp.example", folder.folder(), when);
    EXPECT_THAT(ReadFileText(csv()), StartsWith("older;record\r\n\"" + When(when) + "\";"));
}

TEST_F(StatisticsTest, UnwritableFolderLosesTheRecordQuietly) {
    auto message = Message("a@outside.example", "one");
    EXPECT_NO_THROW(WriteStatistics(*message, "x@corp.example", folder.path("missing"), when));
    EXPECT_FALSE(fs::exists(folder.path("missing")));
}

}  // namespace
}  // namespace korvex
