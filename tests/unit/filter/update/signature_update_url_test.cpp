// The signature list carries the files' hashes, so it is only ever fetched
// over https: a plain http address changes nothing and asks nobody.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "filter/update/SignatureUpdate.h"
#include "log/LogWriter.h"
#include "support/TempFolder.h"

namespace korvex {
namespace {

TEST(SignatureUpdateAddress, PlainHttpIsRefusedBeforeAnythingHappens) {
    test::TempFolder folder;
    for (const char* url : {"http://127.0.0.1:9/av/", "ftp://updates.example/av/", "updates.example/av/"}) {
        SignatureUpdateSettings settings;
        settings.programFolder = folder.str();
        settings.baseUrl = url;
        int fetches = 0;
        settings.fetch = [&](const HttpFetchRequest&) {
            ++fetches;
            return HttpFetchResult{};
        };
        const SignatureUpdateResult result = UpdateSignatures(settings, "");
        EXPECT_FALSE(result.ok) << url;
        EXPECT_FALSE(result.changed) << url;
        EXPECT_EQ(fetches, 0) << url;
        const auto backlog = Log().Backlog();
        EXPECT_TRUE(std::any_of(backlog.begin(), backlog.end(), [](const std::string& line) {
            return line.find("AV_Update_URL must be an https:// address") != std::string::npos;
        })) << url;
        EXPECT_TRUE(std::filesystem::is_empty(folder.str())) << url << ": files were written";
    }
}

}  // namespace
}  // namespace korvex
