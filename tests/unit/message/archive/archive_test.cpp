// The archive copies of queued messages and the folders they go to.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "message/archive/Archive.h"
#include "support/message_TestFolder.h"

namespace korvex {
namespace {
namespace fs = std::filesystem;
using test::MessageTestFolder;
using test::ReadFileText;

// A minimal CRLF message; each archived copy must match it byte for byte.
const char* const kText = "From: a@outside.example\r\nSubject: s\r\n\r\nbody\r\n";

// An archive copy keeps the message's file name with the extension changed to .eml.
std::string EmlName(const cMessage& message) {
    return fs::path(message.fileName).replace_extension(".eml").string();
}

class ArchiveTest : public ::testing::Test {
protected:
    // Only the top archive folder is created, so any subfolder a mode needs must come from
    // ArchiveQueue.
    ArchiveTest() { fs::create_directory(archive()); }
    std::string archive() const { return folder.path("archive"); }
    // The third field is the spam switch: true leaves spam messages out.
    ArchiveSettings Settings(unsigned mode) const { return {mode, archive(), true}; }
    cMessage& Add(const std::string& sourceMailbox = "info@corp.example") {
        queue.push_back(folder.NewMessage(kText));
        // Mode 4 picks its subfolder from the first source mailbox.
        queue.back()->sourceMailbox[0] = sourceMailbox;
        return *queue.back();
    }

    MessageTestFolder folder;
    MessageQueue queue;
    // 10:30 on 3 March 2016 gives "20160303" as the day folder and "201603" as the month folder.
    const std::time_t march3 = test::LocalTime(2016, 3, 3, 10, 30);
};

struct ModeCase {
    const char* name;
    unsigned mode;
    std::string sourceMailbox;
    // Relative to the archive folder; an empty string means the copy lands in the archive folder
    // itself.
    std::string subfolder;  // below the archive folder; "" = in it
};

void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.name; }

class ArchiveMode : public ArchiveTest, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(ArchiveMode, CopiesIntoTheModesFolder) {
    const ModeCase& c = GetParam();
    cMessage& message = Add(c.sourceMailbox);

    ArchiveQueue(queue, Settings(c.mode), march3);

    const fs::path want = fs::path(archive()) / c.subfolder / EmlName(message);
    EXPECT_TRUE(fs::exists(want)) << "no copy at " << want;
    EXPECT_EQ(ReadFileText(want), kText);
    EXPECT_TRUE(message.archived);
    EXPECT_TRUE(test::LoggedRecently("Archiviere Emails in Archivordner...", 3));
}

// Mode 1 is flat, 2 uses YYYYMMDD, 3 uses YYYYMM and 4 uses the mailbox name made folder-safe, so
// ".." cannot point to a parent folder.
INSTANTIATE_TEST_SUITE_P(
    All, ArchiveMode,
    ::testing::Values(ModeCase{"mode1_flat", 1, "info@corp.example", ""},
                      ModeCase{"mode2_per_day", 2, "info@corp.example", "20160303"},
                      ModeCase{"mode3_per_month", 3, "info@corp.example", "201603"},
                      ModeCase{"mode4_per_mailbox", 4, "info@corp.example", "info@corp.example"},
                      ModeCase{"mode4_slash_becomes_dash", 4, "sales/team", "sales-team"},
                      ModeCase{"mode4_dots_cannot_climb_out", 4, "..", "--"}),
    [](const auto& info) { return std::string{info.param.name}; });

TEST_F(ArchiveTest, FolderGivenWithDoubledAndTrailingSlashesStillWorks) {
    cMessage& message = Add();
    ArchiveSettings settings = Settings(3);
    // Repeated separators and a trailing slash must resolve to the same archive folder.
    settings.folder = folder.folder() + "//archive//";
    ArchiveQueue(queue, settings, march3);
    EXPECT_TRUE(fs::exists(fs::path(archive()) / "201603" / EmlName(message)));
}

TEST_F(ArchiveTest, SpamIsLeftOutOnlyWhenAsked) {
    cMessage& spam = Add();
    spam.spamFlag = true;
    ArchiveSettings settings = Settings(1);

    // With the spam switch on, a spam message is neither copied nor marked archived.
    ArchiveQueue(queue, settings, march3);
    EXPECT_FALSE(fs::exists(fs::path(archive()) / EmlName(spam)));
    EXPECT_FALSE(spam.archived);

    settings.dontArchiveSpam = false;
    ArchiveQueue(queue, settings, march3);
    EXPECT_TRUE(fs::exists(fs::path(archive()) / EmlName(spam)));
}

TEST_F(ArchiveTest, ExistingCopyIsNeverOverwritten) {
    cMessage& message = Add();
    const fs::path copy = fs::path(archive()) / EmlName(message);
    test::WriteFileText(copy, "first copy\r\n");

    ArchiveQueue(queue, Settings(1), march3);

    EXPECT_EQ(ReadFileText(copy), "first copy\r\n");
    // An existing copy is left untouched, yet the message is still marked archived, so it is not
    // tried again.
    EXPECT_TRUE(message.archived) << "a copy that is already there counts as archived";
}

TEST_F(ArchiveTest, ArchivedMessageIsNotCopiedAgain) {
    cMessage& message = Add();
    message.archived = true;
    // A message already marked archived is skipped, so no copy appears.
    ArchiveQueue(queue, Settings(1), march3);
    EXPECT_FALSE(fs::exists(fs::path(archive()) / EmlName(message)));
}

// A copy that cannot be made is logged and the message stays unarchived, so
// the next cycle tries again.
TEST_F(ArchiveTest, MissingArchiveFolderIsNotCreatedAndTheFailedCopyIsLogged) {
    cMessage& message = Add();
    ArchiveSettings settings = Settings(2);
    settings.folder = folder.path("unmounted/share");
    ArchiveQueue(queue, settings, march3);
    // Mode 2 creates only the day folder and not missing parents, so a path whose parent is
    // missing fails.
    EXPECT_FALSE(fs::exists(folder.path("unmounted")));
    EXPECT_FALSE(message.archived);
    EXPECT_TRUE(test::LoggedRecently("copy " + message.fileName + " to"));
}

struct OffCase {
    const char* name;
    unsigned mode;
    // "@" is replaced with the test's archive folder inside the test.
    std::string folder;  // "@" = the test's archive folder
};

void PrintTo(const OffCase& c, std::ostream* os) { *os << c.name; }

class ArchiveOff : public ArchiveTest, public ::testing::WithParamInterface<OffCase> {};

TEST_P(ArchiveOff, CopiesNothing) {
    cMessage& message = Add();
    const OffCase& c = GetParam();
    // The spam switch is false here, so only the mode or the folder can be why nothing is copied.
    ArchiveQueue(queue, {c.mode, c.folder == "@" ? archive() : c.folder, false}, march3);
    EXPECT_FALSE(message.archived);
    EXPECT_TRUE(fs::is_empty(archive()));
}

// Mode 0, an unknown mode and a two-character folder path all turn archiving off.
INSTANTIATE_TEST_SUITE_P(All, ArchiveOff,
                         ::testing::Values(OffCase{"mode0", 0, "@"}, OffCase{"unknown_mode", 5, "@"},
                                           OffCase{"folder_of_two_characters", 1, "/a"}),
                         [](const auto& info) { return std::string{info.param.name}; });

struct SafeNameCase {
    std::string mailbox;
    std::string safe;
};

void PrintTo(const SafeNameCase& c, std::ostream* os) { *os << "\"" << c.mailbox << "\""; }

class ArchiveFolderSafeName : public ::testing::TestWithParam<SafeNameCase> {};

TEST_P(ArchiveFolderSafeName, ReplacesCharactersThatCannotBeInAFolderName) {
    EXPECT_EQ(FolderSafeName(GetParam().mailbox), GetParam().safe);
}

INSTANTIATE_TEST_SUITE_P(All, ArchiveFolderSafeName,
                         ::testing::Values(SafeNameCase{"a/b\\c*d?e<f>g|h", "a-b-c-d-e-f-g-h"},
                                           SafeNameCase{"user@pop.example", "user@pop.example"},
                                           SafeNameCase{".", "-"}, SafeNameCase{"..", "--"},
                                           SafeNameCase{"...x", "...x"}, SafeNameCase{"", ""}));

}  // namespace
}  // namespace korvex
