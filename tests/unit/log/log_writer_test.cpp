/*
 * Tests LogWriter against a temporary folder, using an injected wall clock and a callback that
 * records each newly persisted date. Lines are stamped and buffered, then written to KorvexSrv.log
 * at Flush, after a time limit, once a size limit is passed, or at destruction. The backlog and
 * any pipe clients get each line at once. Option 1 renames the previous day's file on the first
 * line of a new day and keeps both files at mode 0640. Trim cuts a single-mode log to its size
 * limit, starting at a line start.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "log/Catalogue.h"
#include "log/LogWriter.h"
#include "support/TempFolder.h"

namespace korvex {
namespace {

using test::ReadFileText;
using test::TempFolder;
using test::WriteFileText;

// tm_isdst = -1 lets mktime work out daylight saving itself, and the noon default keeps a one-hour
// shift from changing the date.
std::time_t localTime(int year, int month, int day, int hour = 12) {
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_isdst = -1;
    return std::mktime(&t);
}

struct LogFixture : ::testing::Test {
    TempFolder folder;
    LogWriter log{folder.str()};
    // The clock is fixed at 3 December 2026 until a test moves `now`.
    std::time_t now = localTime(2026, 12, 3);
    std::vector<std::string> persisted;

    void SetUp() override {
        log.SetClock([this] { return now; });
        // Records each date the writer reports as changed, so tests can tell whether a day change
        // was seen.
        log.OnDateChanged([this](const std::string& date) { persisted.push_back(date); });
    }
    // The three fields are the log option (0 single file, 1 daily file), the size limit in KiB and
    // the date of the current file.
    void configure(int option, int maxKiB, std::string date) { log.Configure({option, maxKiB, std::move(date)}); }
    // The file as it stands once every buffered line is written.
    std::string file(const std::string& name = "KorvexSrv.log") {
        log.Flush();
        return ReadFileText(folder / name);
    }
    // The file as it stands, buffered lines left where they are.
    std::string fileNow() { return ReadFileText(folder / "KorvexSrv.log"); }
};

TEST_F(LogFixture, LineCarriesTimeStampAndExactlyOneLineFeed) {
    configure(0, 2000, "20261203");
    log.Line("eins\n");
    log.Line("zwei\n\n");
    log.Line("drei");
    const std::string text = file();
    EXPECT_NE(text.find(": eins\n"), std::string::npos) << text;
    // One trailing line feed is taken off and exactly one is added, so "zwei\n\n" keeps a single
    // blank line.
    EXPECT_NE(text.find(": zwei\n\n"), std::string::npos) << "one of two trailing line feeds stays: " << text;
    EXPECT_EQ(text.find(": zwei\n\n\n"), std::string::npos) << text;
    EXPECT_NE(text.find(": drei\n"), std::string::npos) << text;
    // the stamp is the locale's %c form of the injected clock
    char stamp[128];
    std::tm local{};
    localtime_r(&now, &local);
    std::strftime(stamp, sizeof stamp, "%c", &local);
    // rfind at position 0 checks that the file starts with the stamp itself.
    EXPECT_EQ(text.rfind(stamp, 0), 0u) << text;
    // The configured date already matches the clock, so no change is reported.
    EXPECT_TRUE(persisted.empty()) << "same day: nothing to persist";
}

TEST_F(LogFixture, DailyModeRenamesYesterdaysFileOnTheFirstLineOfANewDay) {
    // The configured date is a day behind the clock, so the first line starts a new day.
    configure(1, 2000, "20261202");
    WriteFileText(folder / "KorvexSrv.log", "gestern\n");
    log.Line("heute");
    EXPECT_EQ(file("KorvexSrv20261202.log"), "gestern\n");
    EXPECT_NE(file().find(": heute\n"), std::string::npos);
    EXPECT_EQ(persisted, std::vector<std::string>{"20261203"});
    EXPECT_EQ(log.CurrentSettings().currentLogfileDate, "20261203");
    // The day-change flag is cleared again once the rename is done.
    EXPECT_FALSE(log.dayChanged);
}

TEST_F(LogFixture, DailyRenameKeepsBothLogsPrivate) {
    // a log left world-readable by an older release, under a loose umask
    configure(1, 2000, "20261203");
    WriteFileText(folder / "KorvexSrv.log", "alt\n");
    ::chmod((folder / "KorvexSrv.log").c_str(), 0644);
    // umask(0) would leave new files open to everyone unless the writer sets their mode itself.
    const mode_t savedUmask = ::umask(0);
    log.Line("heute");
    // Moving the clock a full day makes the next line trigger the daily rename.
    now += 24 * 3600;
    log.Line("morgen");
    log.Flush();  // creates the new file, still under the loose umask
    ::umask(savedUmask);
    // Both the renamed dated file and the freshly created current file must end up at 0640.
    for (const char* name : {"KorvexSrv20261203.log", "KorvexSrv.log"}) {
        struct stat info {};
        ASSERT_EQ(::stat((folder / name).c_str(), &info), 0) << name;
        EXPECT_EQ(info.st_mode & 07777, 0640u) << name << ": " << std::oct << (info.st_mode & 07777);
    }
    EXPECT_NE(file().find(": morgen\n"), std::string::npos);
}

TEST_F(LogFixture, SingleFileModeNeverRenames) {
    configure(0, 2000, "20261202");
    WriteFileText(folder / "KorvexSrv.log", "gestern\n");
    log.Line("heute");
    EXPECT_FALSE(std::filesystem::exists(folder / "KorvexSrv20261202.log"));
    EXPECT_EQ(file().rfind("gestern\n", 0), 0u);
    // Single-file mode still reports the new date, even though it renames nothing.
    EXPECT_EQ(persisted, std::vector<std::string>{"20261203"});
}

TEST_F(LogFixture, FailedRenameStillWritesTheLine) {
    // first start ("old") with yesterday's dated file already there
    configure(1, 2000, "20261202");
    // The dated target already exists, so the rename cannot happen.
    WriteFileText(folder / "KorvexSrv20261202.log", "schon da\n");
    WriteFileText(folder / "KorvexSrv.log", "aktuell\n");
    log.Line("weiter");
    EXPECT_EQ(file("KorvexSrv20261202.log"), "schon da\n") << "an existing dated file is never overwritten";
    EXPECT_NE(file().find(": weiter\n"), std::string::npos);
}

TEST_F(LogFixture, AFileMovedAwayByAnotherProgramIsReopenedWithinASecond) {
    configure(0, 2000, "20261203");
    log.Line("vorher");
    log.Flush();
    std::filesystem::rename(folder / "KorvexSrv.log", folder / "rotated.log");
    // The clock is moved a second ahead so that the writer checks whether its file is still in
    // place.
    now += 1;
    log.Line("nachher");
    EXPECT_NE(file("rotated.log").find(": vorher\n"), std::string::npos);
    EXPECT_EQ(file("rotated.log").find("nachher"), std::string::npos);
    EXPECT_NE(file().find(": nachher\n"), std::string::npos) << "the line must land in a new KorvexSrv.log";
}

TEST_F(LogFixture, BufferedLinesGoOutTogetherAtFlushInTheirOrder) {
    configure(0, 2000, "20261203");
    // A one-hour interval rules out a timed flush during the test.
    log.SetFlushInterval(std::chrono::hours(1));
    for (int i = 1; i <= 3; ++i) log.Line("gepuffert " + std::to_string(i));
    EXPECT_EQ(fileNow(), "") << "no line reaches the file before its flush";
    // Backlog is filled when Line is called, not at flush time.
    EXPECT_EQ(log.Backlog().size(), 3u) << "the backlog and the clients get each line at once";
    log.Flush();
    const std::string text = fileNow();
    const size_t first = text.find(": gepuffert 1\n");
    const size_t third = text.find(": gepuffert 3\n");
    ASSERT_NE(first, std::string::npos) << text;
    ASSERT_NE(third, std::string::npos) << text;
    EXPECT_LT(first, text.find(": gepuffert 2\n"));
    EXPECT_LT(text.find(": gepuffert 2\n"), third);
}

TEST_F(LogFixture, ABufferedLineReachesTheFileAfterTheTimeLimitWithoutAnotherCall) {
    configure(0, 2000, "20261203");
    const auto logged = std::chrono::steady_clock::now();
    log.Line("von selbst");
    // The injected clock stays fixed, so the write comes from a real-time deadline; three seconds
    // bounds the wait.
    const auto limit = logged + std::chrono::seconds(3);
    while (fileNow().find(": von selbst\n") == std::string::npos && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const auto waited = std::chrono::steady_clock::now() - logged;
    EXPECT_NE(fileNow().find(": von selbst\n"), std::string::npos) << "not written within 3 s";
    // The line may not reach the file before kFlushInterval has passed since it was logged.
    EXPECT_GE(waited, LogWriter::kFlushInterval) << "written before the line's time was up";
}

TEST_F(LogFixture, ABufferOverItsSizeLimitGoesOutWithoutWaiting) {
    configure(0, 2000, "20261203");
    log.SetFlushInterval(std::chrono::hours(1));
    const std::string line(200, 'x');
    // Steps of 200 from 0 while still within kFlushBytes log floor(kFlushBytes/200)+1 lines, so
    // the text alone already passes the limit.
    for (size_t bytes = 0; bytes <= LogWriter::kFlushBytes; bytes += line.size()) log.Line(line);
    EXPECT_GE(fileNow().size(), LogWriter::kFlushBytes);
}

TEST(LogWriterEnd, DestroyingTheWriterWritesWhatIsBuffered) {
    TempFolder folder;
    {
        LogWriter log(folder.str());
        log.SetFlushInterval(std::chrono::hours(1));
        log.Line("zuletzt");
        // With an hour-long interval nothing is on disk while the writer is still alive.
        EXPECT_EQ(ReadFileText(folder / "KorvexSrv.log"), "");
    }
    EXPECT_NE(ReadFileText(folder / "KorvexSrv.log").find(": zuletzt\n"), std::string::npos);
}

TEST_F(LogFixture, BacklogKeepsTheLastHundredLines) {
    configure(0, 2000, "20261203");
    for (int i = 1; i <= 101; ++i) log.Line("Zeile " + std::to_string(i));
    const auto backlog = log.Backlog();
    ASSERT_EQ(backlog.size(), 100u);
    EXPECT_NE(backlog.front().find(": Zeile 2\n"), std::string::npos) << backlog.front();
    EXPECT_NE(backlog.back().find(": Zeile 101\n"), std::string::npos) << backlog.back();
}

// Appends everything it receives to a string the test owns; setting `broken` makes Write return
// false, as a failed client would.
struct RecordingClient : LogPipeClient {
    std::string* received;
    bool broken = false;
    explicit RecordingClient(std::string* r) : received(r) {}
    bool Write(std::string_view bytes) override {
        if (broken) return false;
        received->append(bytes);
        return true;
    }
};

TEST_F(LogFixture, PipeClientsGetBacklogThenLiveLinesAndBrokenOnesAreDropped) {
    configure(0, 2000, "20261203");
    log.Line("vorher");
    std::string received;
    auto client = std::make_unique<RecordingClient>(&received);
    RecordingClient* raw = client.get();
    // Adding a client sends it the current backlog first, which is how "vorher" reaches it.
    log.AddPipeClient(std::move(client));
    log.Line("live");
    EXPECT_NE(received.find(": vorher\n"), std::string::npos);
    EXPECT_NE(received.find(": live\n"), std::string::npos);
    const auto count = [&](const std::string& what) {
        size_t n = 0;
        for (size_t at = received.find(what); at != std::string::npos; at = received.find(what, at + 1)) ++n;
        return n;
    };
    // ResendBacklog sends the whole backlog again, so each line logged so far now appears twice.
    log.ResendBacklog();
    EXPECT_EQ(count(": vorher\n"), 2u) << received;
    EXPECT_EQ(count(": live\n"), 2u) << received;
    raw->broken = true;
    log.Line("weg");
    // The first failed Write removes the client from the writer.
    EXPECT_EQ(log.PipeClientCount(), 0u);
}

struct TrimCase {
    const char* name;
    int maxKiB;
    std::string content;
    std::string expected;
    friend std::ostream& operator<<(std::ostream& out, const TrimCase& c) { return out << c.name; }
};

class LogTrim : public ::testing::TestWithParam<TrimCase> {};

// The file is set to 0644 first, so the 0640 check shows that Trim sets the mode itself, and the
// temporary new__ copy must be gone afterwards.
TEST_P(LogTrim, KeepsTheTailFromALineStart) {
    TempFolder folder;
    LogWriter log(folder.str());
    log.Configure({0, GetParam().maxKiB, "20261203"});
    WriteFileText(folder / "KorvexSrv.log", GetParam().content);
    ::chmod((folder / "KorvexSrv.log").c_str(), 0644);
    log.Trim();
    EXPECT_EQ(ReadFileText(folder / "KorvexSrv.log"), GetParam().expected);
    // the trimmed copy is the log: readable by the owner and group only
    struct stat info {};
    ASSERT_EQ(::stat((folder / "KorvexSrv.log").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0640u);
    EXPECT_FALSE(std::filesystem::exists(folder / "new__KorvexSrv.log"));
}

// Builds `count` lines that are each exactly `width` bytes including the line feed, using letters
// a, b, c and so on in turn.
std::string lines(int count, size_t width) {
    std::string text;
    for (int i = 0; i < count; ++i) text += std::string(width - 1, char('a' + i % 26)) + "\n";
    return text;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LogTrim,
    ::testing::Values(TrimCase{"shorter_than_limit_is_kept", 1, "kurz\n", "kurz\n"},
                      TrimCase{"zero_limit_empties_the_file", 0, "eins\nzwei\n", ""},
                      // 3 lines of 512 bytes, limit 1 KiB: the cut lands on a line start and
                      // the copy still skips to the next line feed, keeping only the last line
                      TrimCase{"cut_on_a_line_start", 1, lines(3, 512), lines(3, 512).substr(1024)},
                      // cut in the middle of a line: the rest of that line is skipped
                      TrimCase{"cut_mid_line", 1, lines(3, 600), lines(3, 600).substr(1200)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LogTrimModes, DailyModeAndMissingFileLeaveEverythingAsItIs) {
    TempFolder folder;
    LogWriter log(folder.str());
    // Daily mode ignores the limit, even 0, so Trim leaves the file alone.
    log.Configure({1, 0, "20261203"});
    WriteFileText(folder / "KorvexSrv.log", "bleibt\n");
    log.Trim();
    EXPECT_EQ(ReadFileText(folder / "KorvexSrv.log"), "bleibt\n");
    std::filesystem::remove(folder / "KorvexSrv.log");
    log.Configure({0, 0, "20261203"});
    // Trim on a missing file does not create one.
    log.Trim();
    EXPECT_FALSE(std::filesystem::exists(folder / "KorvexSrv.log"));
}


}  // namespace
}  // namespace korvex
