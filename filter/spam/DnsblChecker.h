#pragma once
// DNS blacklists for one spam check run: which zones work, and whether the
// header addresses of a message are listed. Answers are asked for many names
// at once and kept for the run, so the time is bound by the distinct
// addresses, not by messages x zones x round trip.
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "net/dns/NameService.h"

namespace korvex {

struct DnsblListing {
    std::string address;
    std::string zone;
};

class DnsblChecker {
public:
    // zones in list order; timeout per batch of questions.
    DnsblChecker(std::vector<std::string> zones, const NameService& names,
                 std::chrono::milliseconds timeout = std::chrono::seconds(5));

    // Drops every zone that answers for the private address 192.168.1.1
    // (it lists everything: broken), logging text 229 for each.
    void TestZones();

    // Asks at once for every name that Check will need for these address
    // lists; optional, Check asks for what is missing itself.
    void Prefetch(const std::vector<std::vector<std::string>>& addressLists);

    // The first (address, zone) that lists one of addresses, in address order
    // and then zone order. Addresses containing "192.168.", "127.0.0." or
    // "0.0.0.0" are skipped and do not count; at most 25 others are looked
    // at. A zone that does not answer in time is logged once (text 229) and
    // left out for the rest of the run; a failed look-up counts as not listed.
    std::optional<DnsblListing> Check(const std::vector<std::string>& addresses);

    // The zones still in use, in list order.
    const std::vector<std::string>& ActiveZones() const { return zones_; }
    // DNS questions sent so far (retransmissions not counted).
    size_t QuestionsAsked() const { return asked_; }

private:
    struct Question {
        std::string name;
        std::string zone;
    };
    std::vector<Question> questionsFor(const std::vector<std::string>& addresses) const;
    void ask(const std::vector<Question>& questions);
    void dropZone(const std::string& zone);

    std::vector<std::string> zones_;
    const NameService& names_;
    std::chrono::milliseconds timeout_;
    std::map<std::string, DnsVerdict> answers_;  // by question name
    size_t asked_ = 0;
};

// The addresses a message is looked up with: at most 25, private and
// loopback ones left out.
std::vector<std::string> AddressesToLookUp(const std::vector<std::string>& ipList);

// "a.b.c.d" -> "d.c.b.a".
std::string ReversedAddress(const std::string& address);

}  // namespace korvex
