// Where the programs keep their files when KORVEX_HOME is not set.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace korvex
