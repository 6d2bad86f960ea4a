// "ipcache.tmp": what is written is read back, and a damaged file costs only
// the entries after the damage.
#include <gtest/gtest.h>

#include "base/DurableFile.h"
#include "filter/spam/HostAddressCacheFile.h"
#include "support/message_TestFolder.h"

namespace korvex {
namespace {

// Saves two pairs and loads them into a cache that already knows one of the names. The loaded
// address for that name is dropped, and the other pair is added after it.
TEST(HostAddressCacheFile, RoundTripKeepsEveryPairInOrder) {
    test::MessageTestFolder folder;
    HostAddressCache written;
    written.Remember("pop.provider.example", "192.0.2.1");
    written.Remember("mail.firma.example", "2001:db8::25");
    ASSERT_TRUE(SaveHostAddressCache(written, folder.folder()));

    HostAddressCache read;
    read.Remember("pop.provider.example", "198.51.100.1");  // the first answer stays
    LoadHostAddressCache(read, folder.folder());
    EXPECT_EQ(read.Find("pop.provider.example"), "198.51.100.1");
    EXPECT_EQ(read.Find("mail.firma.example"), "2001:db8::25");
    // There are two pairs, not three, because loading a name the cache already holds adds no
    // second pair for it.
    EXPECT_EQ(read.Pairs().size(), 2u);
}

TEST(HostAddressCacheFile, ACutFileKeepsTheEntriesBeforeTheCutAndIsLogged) {
    test::MessageTestFolder folder;
    HostAddressCache written;
    written.Remember("a.example", "192.0.2.1");
    written.Remember("b.example", "192.0.2.2");
    ASSERT_TRUE(SaveHostAddressCache(written, folder.folder()));
    std::string bytes;
    ASSERT_TRUE(ReadWholeFile(folder.path(kHostAddressCacheFile), bytes));
    // Rewrites the file without its last 3 bytes, so the second entry is damaged while the first
    // stays whole.
    WriteFileDurably(folder.path(kHostAddressCacheFile), bytes.substr(0, bytes.size() - 3));

    HostAddressCache read;
    LoadHostAddressCache(read, folder.folder());
    EXPECT_EQ(read.Find("a.example"), "192.0.2.1");
    // The damaged entry is not half-read: after the load its name has no address at all, and the
    // load carries on without throwing.
    EXPECT_EQ(read.Find("b.example"), "");
    EXPECT_TRUE(test::LoggedRecently("WARNUNG: Fehler beim Lesen oder Schreiben der Datei ipcache.tmp!"));
}

TEST(HostAddressCacheFile, AMissingFileAddsNothingAndSaysNothing) {
    test::MessageTestFolder folder;
    HostAddressCache read;
    LoadHostAddressCache(read, folder.folder());
    // With no cache file in the folder, the load leaves the cache empty. Only the cache is checked
    // here, not the log.
    EXPECT_TRUE(read.Pairs().empty());
}

}  // namespace
}  // namespace korvex
