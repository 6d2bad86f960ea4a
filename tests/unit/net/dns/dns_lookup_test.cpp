// Host address texts for the log and the choice of a mail exchanger, on
// DNS answers built here.
#include <arpa/nameser.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "net/dns/DnsLookup.h"
#include "support/ScriptedPeer.h"

namespace korvex {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Writes value as two bytes, high byte first (network order); for example 0x1234 gives 0x12 then
// 0x34.
void put16(std::vector<unsigned char>& out, unsigned value) {
    out.push_back(static_cast<unsigned char>(value >> 8));
    out.push_back(static_cast<unsigned char>(value & 0xff));
}

// Encodes a name as DNS labels: each dot-separated part is preceded by its length and the name
// ends with a zero byte. For example "a.bc" gives 1 'a' 2 'b' 'c' 0. An empty name gives only the
// zero byte.
void putName(std::vector<unsigned char>& out, const std::string& name) {
    size_t start = 0;
    while (start < name.size()) {
        size_t dot = name.find('.', start);
        if (dot == std::string::npos) dot = name.size();
        out.push_back(static_cast<unsigned char>(dot - start));
        out.insert(out.end(), name.begin() + static_cast<std::ptrdiff_t>(start), name.begin() + static_cast<std::ptrdiff_t>(dot));
        start = dot + 1;
    }
    out.push_back(0);
}

// One answer record; data is written as RDATA behind the owner, type, class, TTL and length
// fields.
struct Record {
    std::string owner;  // "" means the queried name (a compression pointer)
    int type;
    std::vector<unsigned char> data;  // A: 4 bytes; MX: filled by mx()
};

Record a(std::string owner, std::vector<unsigned char> address) { return {std::move(owner), ns_t_a, std::move(address)}; }
// MX RDATA is the 16-bit preference followed by the exchange name written out in full, with no
// compression.
Record mx(unsigned preference, const std::string& exchange) {
    Record r{"", ns_t_mx, {}};
    put16(r.data, preference);
    putName(r.data, exchange);
    return r;
}

// A DNS answer message for name and type holding the given records.
std::vector<unsigned char> answer(const std::string& name, int type, const std::vector<Record>& records) {
    // The header is six 16-bit fields (12 bytes), so the question name starts at offset 12, which
    // is exactly where the 0xc00c pointer written for empty owners points.
    std::vector<unsigned char> out;
    put16(out, 0x1234);
    put16(out, 0x8180);
    // One question, records.size() answers, and no authority or additional records.
    put16(out, 1);
    put16(out, static_cast<unsigned>(records.size()));
    put16(out, 0);
    put16(out, 0);
    putName(out, name);
    put16(out, static_cast<unsigned>(type));
    put16(out, ns_c_in);
    for (const auto& r : records) {
        if (r.owner.empty())
            put16(out, 0xc00c);
        else
            putName(out, r.owner);
        put16(out, static_cast<unsigned>(r.type));
        put16(out, ns_c_in);
        // The TTL is written as two 16-bit halves, 0 and 300, which gives a TTL of 300.
        put16(out, 0);
        put16(out, 300);
        // RDLENGTH must match the bytes inserted next, or a parser would misread every later
        // record.
        put16(out, static_cast<unsigned>(r.data.size()));
        out.insert(out.end(), r.data.begin(), r.data.end());
    }
    return out;
}

// LookupHost answers from hosts and Query answers from answers, keyed by name and type. An empty
// vector stands for no DNS answer. The counters are mutable because the overrides are const; the
// first test uses them to prove that no lookup took place.
class FakeNameService : public NameService {
public:
    std::optional<std::string> LookupHost(const std::string& host) const override {
        ++lookups;
        auto it = hosts.find(host);
        if (it == hosts.end()) return std::nullopt;
        return it->second;
    }
    std::vector<unsigned char> Query(const std::string& name, int type) const override {
        ++queries;
        auto it = answers.find({name, type});
        return it == answers.end() ? std::vector<unsigned char>() : it->second;
    }
    std::map<std::string, std::string> hosts;
    std::map<std::pair<std::string, int>, std::vector<unsigned char>> answers;
    mutable int lookups = 0;
    mutable int queries = 0;
};

TEST(ResolveHostText, AddressLiteralIsReturnedWithoutAnyLookUp) {
    FakeNameService names;
    HostAddressCache cache;
    EXPECT_EQ(ResolveHostText("192.0.2.7", cache, names), "192.0.2.7");
    EXPECT_EQ(ResolveHostText("::1", cache, names), "::1");
    EXPECT_EQ(names.lookups + names.queries, 0);
}

// hosts is empty, so only the A query answers. The record with another owner is skipped and the
// one owned by the queried name is used. Its octets are joined with colons, giving "192:0:2:55",
// and that text is what the cache stores.
TEST(ResolveHostText, HostOnlyInDnsIsShownWithColonsAndCached) {
    FakeNameService names;
    HostAddressCache cache;
    names.answers[{"pop.example.org", ns_t_a}] =
        answer("pop.example.org", ns_t_a, {a("other.example.org", {9, 9, 9, 9}), a("", {192, 0, 2, 55})});
    EXPECT_EQ(ResolveHostText("pop.example.org", cache, names), "192:0:2:55");
    EXPECT_EQ(cache.Find("pop.example.org"), "192:0:2:55");
}

TEST(ResolveHostText, FirstAddressStaysWhenTheNameLaterFailsToResolve) {
    FakeNameService names;
    HostAddressCache cache;
    names.hosts["mail.example.org"] = "192.0.2.1";
    EXPECT_EQ(ResolveHostText("mail.example.org", cache, names), "192.0.2.1");
    names.hosts["mail.example.org"] = "192.0.2.2";
    EXPECT_EQ(ResolveHostText("mail.example.org", cache, names), "192.0.2.2");  // a live answer wins
    names.hosts.clear();
    EXPECT_EQ(ResolveHostText("mail.example.org", cache, names), "192.0.2.1");
    EXPECT_EQ(ResolveHostText("Mail.example.org", cache, names), "Mail.example.org");  // exact name only
}

// The exchangers are sorted by preference with a stable order, so a and b (both 10) keep their
// answer order ahead of c (20).
TEST(MailExchangers, EqualPreferencesKeepTheirAnswerOrder) {
    FakeNameService names;
    names.answers[{"example.org", ns_t_mx}] =
        answer("example.org", ns_t_mx, {mx(20, "c.example.org"), mx(10, "a.example.org"), mx(10, "b.example.org")});
    std::vector<std::string> order;
    for (const auto& c : MailExchangersOf("example.org", names)) order.push_back(c.exchange);
    EXPECT_THAT(order, ElementsAre("a.example.org", "b.example.org", "c.example.org"));
}

// From 2003 records only 2000 are returned. Slots 0 to 1998 keep m0 to m1998, and slot 1999 ends
// up with the last record, m2002, so m1999 to m2001 are dropped.
TEST(MailExchangers, AtMostTwoThousandTheLastSlotTakingTheRest) {
    FakeNameService names;
    std::vector<Record> records;
    for (int i = 0; i < 2003; ++i) records.push_back(mx(10, "m" + std::to_string(i) + ".x"));
    names.answers[{"x", ns_t_mx}] = answer("x", ns_t_mx, records);
    const auto candidates = MailExchangersOf("x", names);
    ASSERT_EQ(candidates.size(), 2000u);
    EXPECT_EQ(candidates[1998].exchange, "m1998.x");
    EXPECT_EQ(candidates[1999].exchange, "m2002.x");
}

TEST(FindMailExchanger, ProbesInPreferenceOrderAndReturnsTheFirstThatAccepts) {
    test::ScriptedPeer smtp({test::ScriptedPeer::ExpectClose()});
    FakeNameService names;
    // 127.0.0.2 is loopback too, but nothing listens there: refused at once.
    names.answers[{"example.org", ns_t_mx}] =
        answer("example.org", ns_t_mx, {mx(30, "127.0.0.3"), mx(20, "127.0.0.1"), mx(10, "127.0.0.2")});
    EXPECT_EQ(FindMailExchanger("example.org", {}, names, MxProbe{smtp.Port(), 5}), "127.0.0.1");
    smtp.Wait();
    EXPECT_EQ(smtp.Accepted(), 1);
}

TEST(FindMailExchanger, NoneAcceptingGivesTheLastTriedAndNoRecordsGivesNothing) {
    FakeNameService names;
    names.answers[{"example.org", ns_t_mx}] = answer("example.org", ns_t_mx, {mx(10, "127.0.0.2"), mx(20, "127.0.0.3")});
    EXPECT_EQ(FindMailExchanger("example.org", {}, names, MxProbe{9, 5}), "127.0.0.3");
    EXPECT_EQ(FindMailExchanger("nomx.example.org", {}, names, MxProbe{9, 5}), "");
}

}  // namespace
}  // namespace korvex
