// The zone list from the update server: which zones a document names, which
// of them are new, and that an error page or a broken document changes nothing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "base/ccException.h"
#include "filter/spam/ZoneListUpdate.h"
#include "support/ScriptedPeer.h"
#include "support/TempFolder.h"

namespace korvex {
namespace {

using test::ScriptedPeer;
using ::testing::ElementsAre;

// Zone names carry mixed case and blanks, and one zone is blank. The expected result shows the
// trimming, the lowering and the blank zone dropped.
const std::string kList =
    "<?xml version=\"1.0\"?>\r\n<spamservers>\r\n  <lists>\r\n    <zone> ZEN.Example.org </zone>\r\n"
    "    <zone>bl.example.net</zone>\r\n    <zone> </zone>\r\n  </lists>\r\n</spamservers>\r\n";

TEST(ZoneList, ZonesAreTheTrimmedLowerCaseChildrenOfLists) {
    EXPECT_THAT(ZonesOfDocument(kList).value_or(std::vector<std::string>{"(none)"}),
                ElementsAre("zen.example.org", "bl.example.net"));
    // An HTML page and a document cut inside a zone both give no value rather than a partial list.
    EXPECT_FALSE(ZonesOfDocument("<html><body>Not found</body></html>"));
    EXPECT_FALSE(ZonesOfDocument("<lists><zone>cut"));
}

// The fake server expects the request line for spamservers.xml, a Host header and the blank line
// that ends the request. Only then does it send the response and close.
ScriptedPeer::Script answer(const std::string& response) {
    return {ScriptedPeer::Expect("GET .*/spamservers\\.xml HTTP/1\\.0"), ScriptedPeer::Expect("Host: .*"),
            ScriptedPeer::Expect(""), ScriptedPeer::Send(response), ScriptedPeer::Close()};
}

TEST(ZoneList, OnlyNewZonesAreAddedAndTheDocumentIsKept) {
    test::TempFolder folder;
    ScriptedPeer peer(answer("HTTP/1.0 200 OK\r\n\r\n" + kList));
    HttpFetchRequest request;
    request.url = "http://127.0.0.1:" + std::to_string(peer.Port()) + "/spamservers.xml";
    // bl.example.net is already known, so only zen.example.org is returned. The fetched document
    // is stored as kZoneListFile.
    const auto added = FetchNewZones(request, folder.str(), {{"bl.example.net"}});
    // Waits until the peer has run its whole script, so a request line that differs from the
    // script shows up here.
    peer.Wait();
    EXPECT_THAT(added, ElementsAre("zen.example.org"));
    EXPECT_TRUE(std::filesystem::exists(folder / kZoneListFile));
}

struct RefusedCase {
    const char* name;
    std::string response;
};
class ZoneListRefused : public ::testing::TestWithParam<RefusedCase> {};

// Both responses throw ccException and write no file. The 404 case carries a valid list in its
// body, so the status alone refuses it.
TEST_P(ZoneListRefused, ChangesNothing) {
    test::TempFolder folder;
    ScriptedPeer peer(answer(GetParam().response));
    HttpFetchRequest request;
    request.url = "http://127.0.0.1:" + std::to_string(peer.Port()) + "/spamservers.xml";
    EXPECT_THROW(FetchNewZones(request, folder.str(), {}), ccException);
    peer.Wait();
    EXPECT_FALSE(std::filesystem::exists(folder / kZoneListFile));
}

INSTANTIATE_TEST_SUITE_P(All, ZoneListRefused,
                         ::testing::Values(RefusedCase{"not_found", "HTTP/1.0 404 Not Found\r\n\r\n" + kList},
                                           RefusedCase{"error_page", "HTTP/1.0 200 OK\r\n\r\n<html>oops</html>"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace korvex
