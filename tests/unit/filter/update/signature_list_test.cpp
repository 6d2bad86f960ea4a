// The signature list documents: what the parser accepts from the server,
// that it refuses any path leaving the files folder, and the summary.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "filter/update/SignatureList.h"
#include "support/TempFolder.h"

namespace korvex {
namespace {

using ::testing::ElementsAre;

// 64 hex characters, the length of a SHA-256 digest in hex.
const std::string kHash = std::string(64, 'a');

// Wraps the entries in the root element with a Date and an AV part. The no_av_part and other_root
// cases show that a list without either is refused.
std::string document(const std::string& entries) {
    return "<?xml version=\"1.0\"?>\r\n<Korvex_AV_Files>\r\n  <Date>13.12.2026</Date>\r\n  <AV>\r\n" + entries +
           "  </AV>\r\n</Korvex_AV_Files>\r\n";
}
std::string file(const std::string& path, const std::string& hash = kHash) {
    return "    <File><Path>" + path + "</Path><SHA256>" + hash + "</SHA256></File>\r\n";
}

// A Path ending in a slash with no SHA256 is a folder entry with an empty hash. An upper-case hash
// comes back lower-cased, so 64 'B' characters become 64 'b'.
TEST(SignatureList, ReadsFilesAndFoldersAndSurvivesARoundTrip) {
    const auto list = ParseSignatureList(document(file("main.ndb") + "    <File><Path>sub/</Path></File>\r\n" +
                                                  file("sub/extra-1_x.hdb", std::string(64, 'B'))));
    ASSERT_TRUE(list);
    EXPECT_EQ(list->date, "13.12.2026");
    EXPECT_THAT(list->entries, ElementsAre(SignatureEntry{"main.ndb", kHash}, SignatureEntry{"sub/", ""},
                                           SignatureEntry{"sub/extra-1_x.hdb", std::string(64, 'b')}));
    // Writing the parsed list and parsing it again gives the same entries in the same order and
    // the same date.
    const auto again = ParseSignatureList(SignatureListDocument(*list));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->entries, list->entries);
    EXPECT_EQ(again->date, list->date);
}

struct RefusedCase {
    const char* name;
    std::string document;
};
class RefusedList : public ::testing::TestWithParam<RefusedCase> {};

// One bad entry refuses the whole list. The parent case shows this, since a valid main.ndb comes
// before the bad entry.
TEST_P(RefusedList, IsRefusedWhole) { EXPECT_FALSE(ParseSignatureList(GetParam().document)); }

// The refused paths are parent steps anywhere (even after a folder), absolute paths, empty
// components, names starting with a dot, backslashes and blanks. Also refused are a hash that is
// not 64 characters, a file without a hash, a wrong root and a document cut after 120 characters.
INSTANTIATE_TEST_SUITE_P(
    All, RefusedList,
    ::testing::Values(RefusedCase{"parent", document(file("main.ndb") + file("../main.ndb"))},
                      RefusedCase{"parent_inside", document(file("a/../../b.ndb"))},
                      RefusedCase{"absolute", document(file("/etc/passwd"))},
                      RefusedCase{"empty_component", document(file("a//b.ndb"))},
                      RefusedCase{"hidden", document(file(".profile"))},
                      RefusedCase{"backslash", document(file("a\\b.ndb"))},
                      RefusedCase{"blank", document(file("a b.ndb"))},
                      RefusedCase{"short_hash", document(file("a.ndb", "abc"))},
                      RefusedCase{"no_hash", document("    <File><Path>a.ndb</Path></File>\r\n")},
                      RefusedCase{"no_av_part", "<Korvex_AV_Files><Date>x</Date></Korvex_AV_Files>"},
                      RefusedCase{"other_root", "<html><body>Not found</body></html>"},
                      RefusedCase{"cut_short", document(file("a.ndb")).substr(0, 120)}),
    [](const auto& info) { return std::string{info.param.name}; });

TEST(SignatureList, TheSummaryComparesFilesAndHashesOnly) {
    test::TempFolder folder;
    std::filesystem::create_directories(folder / "sub");
    test::WriteFileText(folder / "main.ndb", "one");
    test::WriteFileText(folder / "sub/extra.hdb", "two");
    // The local list is read from disk. Files get the hash of their content, and the folder
    // appears as sub/ with an empty hash, listed here between main.ndb and its own file.
    const SignatureList local = LocalSignatureList(folder.str());
    EXPECT_THAT(local.entries, ElementsAre(SignatureEntry{"main.ndb", Sha256Hex("one")}, SignatureEntry{"sub/", ""},
                                           SignatureEntry{"sub/extra.hdb", Sha256Hex("two")}));
    SignatureList server;
    server.entries = {{"sub/extra.hdb", Sha256Hex("two")}, {"main.ndb", Sha256Hex("one")}};
    // The summaries match although the server lists the files in another order and has no folder
    // entry. So the summary ignores order and folder entries.
    EXPECT_EQ(SignatureSummary(server), SignatureSummary(local));
    server.entries[0].sha256 = Sha256Hex("changed");
    // Changing one file's hash is enough to change the summary.
    EXPECT_NE(SignatureSummary(server), SignatureSummary(local));
    EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
}  // namespace korvex
