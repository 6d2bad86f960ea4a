#include "base/DurableFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/ccException.h"
#include "support/TempFolder.h"

namespace korvex {
namespace {
using test::ReadFileText;
using test::TempFolder;
using test::WriteFileText;

mode_t modeOf(const std::filesystem::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

struct ReplaceCase {
    const char* name;
    ReplaceOptions options;
    const char* tempName;  // the temporary file that must not remain
};

class ReplaceFileCase : public ::testing::TestWithParam<ReplaceCase> {};

// A wide umask, a left-over temporary file with another mode and an old
// target with a wide mode: the result has exactly the asked mode.
TEST_P(ReplaceFileCase, WritesContentWithTheExactModeAndLeavesNoTemporaryFile) {
    TempFolder folder;
    const auto target = folder / "file";
    WriteFileText(target, "old");
    ::chmod(target.c_str(), 0666);
    WriteFileText(folder / GetParam().tempName, "left over");
    ::chmod((folder / GetParam().tempName).c_str(), 0666);
    const mode_t oldMask = ::umask(0);
    ReplaceFile(target.string(), "new", GetParam().options);
    ::umask(oldMask);
    EXPECT_EQ(ReadFileText(target), "new");
    EXPECT_EQ(modeOf(target), GetParam().options.mode);
    EXPECT_FALSE(std::filesystem::exists(folder / GetParam().tempName));
}

INSTANTIATE_TEST_SUITE_P(
    Options, ReplaceFileCase,
    ::testing::Values(ReplaceCase{"durable_private", {0600, true, {}}, "file.new"},
                      ReplaceCase{"no_fsync_readable", {0644, false, {}}, "file.new"},
                      ReplaceCase{"chosen_temporary_name", {0640, true, "new__file"}, "new__file"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WriteFileDurably, DefaultModeIsOwnerOnly) {
    TempFolder folder;
    WriteFileDurably((folder / "f").string(), "x");
    EXPECT_EQ(modeOf(folder / "f"), 0600u);
}

TEST(WriteFileDurably, FailureKeepsTheOldTarget) {
    TempFolder folder;
    const auto target = folder / "f";
    WriteFileText(target, "old");
    // the temporary name is a folder: open fails, nothing changes
    std::filesystem::create_directory(folder / "f.new");
    EXPECT_THROW(WriteFileDurably(target.string(), "new"), ccException);
    EXPECT_EQ(ReadFileText(target), "old");
}

}  // namespace
}  // namespace korvex
