// Two instances' listening ports: which of them clash.
#include <gtest/gtest.h>

#include <functional>

#include "config/model/Korvex_Configuration.h"
#include "service/ctl/PortClashes.h"
#include "support/TempFolder.h"

namespace korvex {
namespace {

using Change = std::function<void(Korvex_Configuration&)>;

// One row of the table: an edit applied to each of two default configurations, and the expected
// start of each clash text, in order. An empty Change leaves the defaults untouched.
struct ClashCase {
    const char* name;
    Change mine;
    Change theirs;
    std::vector<std::string> clashes;  // the texts' starts
};

// Sets Out_SMTP_enable. The relay_off_on_one_side case shows that a relay port clashes only when
// both sides have this set.
void relayOn(Korvex_Configuration& c) { c.Out_SMTP_enable = true; }

// Viewer_Port = 1 moves the viewer aside so that only the relay port can meet. A listen address of
// "Default" meets any address, while "" switches the viewer off. In the tcp_and_udp case, a UDP
// 5000 on one side and a TCP 5000 on the other must not clash, and the two broadcast ports differ.
const ClashCase kCases[] = {
    {"defaults_share_the_viewer_port", {}, {}, {"viewer port 22773/tcp (Advanced Viewer_Port)"}},
    {"other_viewer_port", {}, [](auto& c) { c.Viewer_Port = 22780; }, {}},
    {"disjoint_listen_addresses", [](auto& c) { c.Viewer_Listen = "10.0.0.1"; },
     [](auto& c) { c.Viewer_Listen = "10.0.0.2"; }, {}},
    {"every_address_meets_any",
     [](auto& c) { c.Viewer_Listen = "Default"; }, [](auto& c) { c.Viewer_Listen = "10.0.0.2"; },
     {"viewer port 22773/tcp", "discovery port 22772/udp"}},
    {"wildcard_relay_meets_a_listed_one",
     [](auto& c) { relayOn(c); c.Viewer_Port = 1; c.In_SMTP_Listen = "0.0.0.0"; },
     [](auto& c) { relayOn(c); c.In_SMTP_Listen = "10.0.0.1, 127.0.0.1"; }, {"relay port 1025/tcp"}},
    {"viewer_switched_off", [](auto& c) { c.Viewer_Listen = ""; }, {}, {}},
    {"relays_on_one_port",
     [](auto& c) { relayOn(c); c.Viewer_Port = 1; }, [](auto& c) { relayOn(c); },
     {"relay port 1025/tcp (Send In_SMTP_Port)"}},
    {"relay_off_on_one_side", [](auto& c) { relayOn(c); c.Viewer_Port = 1; }, {}, {}},
    {"relay_meets_a_viewer_on_its_port",
     [](auto& c) { relayOn(c); c.Viewer_Port = 1; }, [](auto& c) { c.Viewer_Port = 1025; },
     {"relay port 1025/tcp (Send In_SMTP_Port) is also the viewer port"}},
    {"tcp_and_udp_do_not_meet",
     [](auto& c) { c.Viewer_Listen = "10.0.0.1"; c.Broadcast_Port = 5000; },
     [](auto& c) { c.Viewer_Listen = "10.0.0.1"; c.Viewer_Port = 5000; c.Broadcast_Port = 5001; }, {}},
};

class PortClashTable : public ::testing::TestWithParam<ClashCase> {};

// Both configurations start from the same folder's defaults. The number and order of the clashes
// must match the row exactly, and every text must end with the label passed for the other
// instance.
TEST_P(PortClashTable, FindsExactlyThePortsBothListenOn) {
    test::TempFolder folder;
    Korvex_Configuration mine, theirs;
    mine.ResetToDefaults(folder.str());
    theirs.ResetToDefaults(folder.str());
    // An empty std::function is skipped rather than called, since calling it would throw.
    if (GetParam().mine) GetParam().mine(mine);
    if (GetParam().theirs) GetParam().theirs(theirs);
    const auto clashes = PortClashes(ListeningPorts(mine), ListeningPorts(theirs), "instance b");
    ASSERT_EQ(clashes.size(), GetParam().clashes.size());
    for (size_t i = 0; i < clashes.size(); ++i) {
        EXPECT_TRUE(clashes[i].text.starts_with(GetParam().clashes[i])) << clashes[i].text;
        EXPECT_TRUE(clashes[i].text.ends_with("of instance b")) << clashes[i].text;
    }
}

// Each instantiation is named after its row, so a failure names the case.
INSTANTIATE_TEST_SUITE_P(All, PortClashTable, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace korvex
