// Where the programs keep their files when KORVEX_HOME is not set.
#include <gtest/gtest.h>

#include <string>

#include "base/ProgramFolder.h"

namespace korvex {
namespace {

struct FolderCase {
    const char* executable;
    const char* folder;
};

class ProgramFolderOfExecutable : public ::testing::TestWithParam<FolderCase> {};

TEST_P(ProgramFolderOfExecutable, PackagedProgramsUseVarLibKorvex) {
    EXPECT_EQ(ProgramFolderOf(GetParam().executable), GetParam().folder);
}

INSTANTIATE_TEST_SUITE_P(All, ProgramFolderOfExecutable,
                         ::testing::Values(FolderCase{"/usr/sbin/KorvexSrv", "/var/lib/korvex"},
                                           FolderCase{"/usr/bin/korvexctl", "/var/lib/korvex"},
                                           FolderCase{"/root/src/korvex/build/KorvexSrv", "/root/src/korvex/build"},
                                           FolderCase{"/opt/korvex/KorvexSrv", "/opt/korvex"}));

// An instance name becomes a folder below the instances root and the
// instance of a systemd template unit: nothing in it may leave the folder.
TEST(InstanceName, OnlyPlainNamesAreInstances) {
    const std::string longest(64, 'x');
    for (const char* good : {"acme", "Acme-2", "org_b", "a.b", longest.c_str()})
        EXPECT_TRUE(IsInstanceName(good)) << good;
    for (const char* bad : {"", ".", "..", "../x", "a/b", ".hidden", "a b", "a\nb", "a%i", "a@b", "ä"})
        EXPECT_FALSE(IsInstanceName(bad)) << bad;
    EXPECT_FALSE(IsInstanceName(std::string(65, 'x')));
}

}  // namespace
}  // namespace korvex
