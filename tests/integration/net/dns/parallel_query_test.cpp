// Many blacklist questions at once against a real DNS server on loopback:
// listed, not listed, a zone that answers everything, a zone that never
// answers, and answers that come late.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "net/dns/ParallelQuery.h"
#include "support/DnsServerProcess.h"

namespace korvex {
namespace {

sockaddr_in loopback(int port) {
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(static_cast<uint16_t>(port));
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return server;
}

TEST(ParallelQuery, EachNameGetsItsOwnVerdictInOrder) {
    // One server plays every kind of zone: bl.test lists two addresses, broken.test answers any
    // question, slow.test never answers, and delayMs holds each answer back so the queries are in
    // flight together.
    test::DnsServerProcess dns({.listed = {"bl.test=198.51.100.20,203.0.113.9"},
                                .broken = {"broken.test"},
                                .silent = {"slow.test"},
                                .delayMs = 20});
    const std::vector<std::string> names = {
        "20.100.51.198.bl.test", "21.100.51.198.bl.test", "1.1.168.192.broken.test",
        "20.100.51.198.slow.test", "9.113.0.203.BL.test", "not a valid name..bl.test",
    };
    // Verdicts come back in the order of names, and slow.test only gives up after the 2 second
    // timeout.
    const auto verdicts = QueryAddressRecordsAtOnce(names, {loopback(dns.port())}, {.timeout = std::chrono::seconds(2)});
    const std::vector<DnsVerdict> want = {DnsVerdict::Found,    DnsVerdict::NotFound, DnsVerdict::Found,
                                          DnsVerdict::TimedOut, DnsVerdict::Found,    DnsVerdict::NotFound};
    EXPECT_EQ(verdicts, want);
}

TEST(ParallelQuery, AThousandQuestionsAreAllAnsweredAndAskedOnceUnlessLost) {
    test::DnsServerProcess dns({.listed = {"bl.test=10.0.0.7"}, .delayMs = 20});
    std::vector<std::string> names;
    for (int i = 0; i < 1000; ++i) names.push_back(std::to_string(i % 250) + "." + std::to_string(i / 250) + ".0.10.bl.test");
    const auto verdicts = QueryAddressRecordsAtOnce(names, {loopback(dns.port())});
    size_t found = 0;
    for (size_t i = 0; i < names.size(); ++i) {
        ASSERT_NE(verdicts[i], DnsVerdict::TimedOut) << names[i];
        found += verdicts[i] == DnsVerdict::Found ? 1 : 0;
    }
    EXPECT_EQ(found, 1u);
    // One question per name shows that none was sent twice.
    EXPECT_EQ(dns.Questions().size(), names.size()) << "no retransmission on a healthy server";
}

TEST(ParallelQuery, NoServerMeansEveryQuestionTimesOut) {
    // An empty server list still yields one verdict per name, TimedOut.
    const auto verdicts = QueryAddressRecordsAtOnce({"a.bl.test"}, {});
    EXPECT_EQ(verdicts, std::vector<DnsVerdict>{DnsVerdict::TimedOut});
}

}  // namespace
}  // namespace korvex
