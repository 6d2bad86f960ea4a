#pragma once
// The spam check of a processing cycle: own whitelist, own blacklist, DNS
// blacklists, then the configured action for spam.
#include <chrono>
#include <string>
#include <vector>

#include "config/model/ListRecords.h"
#include "message/queue/MessageQueue.h"
#include "net/dns/NameService.h"

namespace korvex {

class Korvex_Configuration;

struct SpamSettings {
    bool enabled = false;
    // 0 divert to the operator (and tag), 1 tag the subject only, 2 delete.
    uint32_t mode = 0;
    std::string operatorAddress;
    std::string subjectTag;             // empty: no tag
    std::vector<std::string> zones;     // DNS blacklist zones in list order
    FilterList whitelist;
    FilterList blacklist;
    std::string resolver;               // "address[:port]"; "" = the system's name servers
    std::chrono::milliseconds dnsTimeout{5000};

    static SpamSettings From(const Korvex_Configuration& config);
};

struct SpamCheckReport {
    size_t judged = 0;
    size_t spam = 0;
    size_t deleted = 0;
    size_t dnsQuestions = 0;
};

// The message text is read for the text list only below this size.
inline constexpr size_t kSpamTextLimit = 50000;

// Judges every queued message that is not yet spam-checked, not marked for
// deletion and not infected, in queue order, and acts on spam: mode 0 tags
// the subject, delivers to the operator only (target set by the service, the
// "X-KORVEX-TARGETADDRESS" header written); mode 1 tags; mode 2 marks it for
// deletion. Every message marked for deletion (here or by an earlier step)
// then loses its file and leaves the queue. The verdict of a list or zone goes into the
// header "X-KORVEX-SPAMCHECK". A message whose rewrite fails stays queued
// unjudged for the next cycle. Does nothing when the check is off or no
// message needs judging. The blacklist questions go to names.
SpamCheckReport RunSpamCheck(MessageQueue& queue, const SpamSettings& settings, const NameService& names);

// The same, asking settings.resolver or the system's name servers.
SpamCheckReport RunSpamCheck(MessageQueue& queue, const SpamSettings& settings);

}  // namespace korvex
