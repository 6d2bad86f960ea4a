#include "filter/spam/SpamCheck.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <optional>

#include "base/UniqueFd.h"
#include "base/ccException.h"
#include "config/model/Korvex_Configuration.h"
#include "filter/spam/DnsblChecker.h"
#include "filter/spam/SpamListMatch.h"
#include "log/Catalogue.h"
#include "log/LogWriter.h"
#include "message/cMessage.h"
#include "message/header/AddressScanner.h"
#include "message/header/HeaderTables.h"
#include "message/header/HeaderText.h"

namespace korvex {
namespace {

constexpr const char* kVerdictHeader = "X-KORVEX-SPAMCHECK";
constexpr const char* kTargetHeader = "X-KORVEX-TARGETADDRESS";
// A header section longer than this is cut for the header list: it is read
// for every message, whatever its size.
constexpr size_t kHeaderReadLimit = 256 * 1024;

struct Verdict {
    bool spam = false;
    std::string header;  // for X-KORVEX-SPAMCHECK; empty: none
};

// Up to limit bytes from the start of the file; nothing when unreadable.
std::optional<std::string> readStart(const std::string& path, size_t limit) {
    UniqueFd fd{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (!fd) return std::nullopt;
    std::string bytes(limit, '\0');
    size_t have = 0;
    while (have < limit) {
        const ssize_t n = ::read(fd.get(), bytes.data() + have, limit - have);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        have += static_cast<size_t>(n);
    }
    bytes.resize(have);
    return bytes;
}

std::string headerSection(const std::string& start) {
    const size_t end = start.find("\r\n\r\n");
    return end == std::string::npos ? start : start.substr(0, end + 2);
}

// The IPv4 addresses of header lines, as the parser collects them; used for a
// message restored from the queue file, which does not keep them.
std::vector<std::string> addressesOfHeader(const std::string& header) {
    std::vector<std::string> addresses;
    bool exempt = false;
    for (const std::string& line : Split(header, '\n')) {
        const std::string bare = WithoutLineEnd(line);
        const HeaderStart start = SplitHeaderLine(bare);
        if (start.isStart) exempt = IsIpExemptHeader(start.name);
        if (exempt) continue;
        AppendIPv4Addresses(bare, addresses);
    }
    return addresses;
}

// start: the first bytes of the file, up to kHeaderReadLimit; when fewer than
// kSpamTextLimit came, that was the whole file and the text list sees it.
SpamFields fieldsOf(const cMessage& message, const std::optional<std::string>& start) {
    SpamFields fields;
    fields.sender = message.senderAddress;
    fields.recipients = message.envelopeCandidates;
    fields.subject = message.subject;
    fields.attachmentNames = message.attachmentNames;
    if (!start) return fields;  // unreadable: no list matches on the file
    fields.headerLines = headerSection(*start);
    if (start->size() < kSpamTextLimit) fields.text = *start;
    return fields;
}

// What the own lists say of a message; logged when the message's turn comes.
struct ListVerdict {
    std::optional<std::string> whitelisted;
    std::optional<std::string> blacklisted;
    std::vector<std::string> addresses;  // for the blacklist zones
};

ListVerdict judgeByLists(const cMessage& message, const SpamSettings& settings) {
    static_assert(kHeaderReadLimit > kSpamTextLimit);
    const SpamFields fields = fieldsOf(message, readStart(message.FilePath(), kHeaderReadLimit));
    ListVerdict verdict;
    verdict.whitelisted = MatchFilterList(settings.whitelist, fields);
    if (verdict.whitelisted) return verdict;
    verdict.blacklisted = MatchFilterList(settings.blacklist, fields);
    if (verdict.blacklisted) return verdict;
    verdict.addresses = message.ipList.empty() ? addressesOfHeader(fields.headerLines) : message.ipList;
    return verdict;
}

Verdict judge(const ListVerdict& lists, DnsblChecker& dnsbl) {
    if (lists.whitelisted) {
        LogLine(CatalogueText(Text::NotSpamByWhitelistEntry, *lists.whitelisted));
        return {false, "Whitelisted - " + *lists.whitelisted};
    }
    if (lists.blacklisted) {
        LogLine(CatalogueText(Text::SpamByBlacklistEntry, *lists.blacklisted));
        return {true, "Blacklisted in own blacklist - " + *lists.blacklisted};
    }
    if (auto listing = dnsbl.Check(lists.addresses)) {
        LogLine(CatalogueText(Text::SpamByList, listing->address, listing->zone));
        return {true, "IP " + listing->address + " blacklisted on " + listing->zone};
    }
    return {};
}

bool toBeJudged(const cMessage& message) { return !message.spamChecked && !message.deleteFlag && !message.infected; }

// Tags once: a subject that already starts with the tag keeps it as it is.
void tagSubject(cMessage& message, const std::string& tag) {
    if (tag.empty()) return;
    const std::string prefix = tag + " ";
    if (!TrimBlanks(message.subject).starts_with(TrimBlanks(prefix))) message.TagSubject(prefix);
}

void actOnSpam(cMessage& message, const SpamSettings& settings) {
    switch (settings.mode) {
        case 0:
            tagSubject(message, settings.subjectTag);
            if (settings.operatorAddress.empty()) {
                // diverting to nobody would lose the mail: deliver it tagged instead
                LogLine("Spam_Operator is empty: spam stays with its recipients, tagged");
                return;
            }
            message.SetHeader(kTargetHeader, settings.operatorAddress);
            // the service's own choice, not what the parser read back from the file
            message.useHeaders = false;
            message.targetAddress = settings.operatorAddress;
            return;
        case 1:
            tagSubject(message, settings.subjectTag);
            return;
        case 2:
            message.deleteFlag = true;
            return;
        default:
            return;
    }
}

}  // namespace

SpamSettings SpamSettings::From(const Korvex_Configuration& config) {
    SpamSettings settings;
    settings.enabled = config.Enable_Antispam;
    settings.mode = config.Antispam_Mode;
    settings.operatorAddress = Trimmed(config.Spam_Operator);
    settings.subjectTag = config.SpamSubjectTag;
    for (const auto& zone : config.Spamservers) settings.zones.push_back(zone.name);
    settings.whitelist = config.Whitelist;
    settings.blacklist = config.Blacklist;
    settings.resolver = Trimmed(config.DNSBL_Resolver);
    return settings;
}

SpamCheckReport RunSpamCheck(MessageQueue& queue, const SpamSettings& settings, const NameService& names) {
    SpamCheckReport report;
    if (!settings.enabled || std::none_of(queue.begin(), queue.end(), [](const auto& m) { return toBeJudged(*m); }))
        return report;
    LogLine(CatalogueTemplate(Text::SpamCheckStarting));
    // The own lists first, for every message: only the rest needs the zones,
    // and their questions go out together.
    std::vector<std::optional<ListVerdict>> lists;
    std::vector<std::vector<std::string>> addressLists;
    for (const auto& message : queue) {
        lists.push_back(toBeJudged(*message) ? std::optional(judgeByLists(*message, settings)) : std::nullopt);
        if (lists.back()) addressLists.push_back(lists.back()->addresses);
    }
    DnsblChecker dnsbl(settings.zones, names, settings.dnsTimeout);
    if (std::any_of(addressLists.begin(), addressLists.end(), [](const auto& a) { return !a.empty(); })) {
        dnsbl.TestZones();
        dnsbl.Prefetch(addressLists);
    }

    for (size_t i = 0; i < queue.size(); ++i) {
        cMessage& message = *queue[i];
        LogLine(CatalogueText(Text::SpamCheckMessage, message.senderAddress, message.subject));
        if (!lists[i]) continue;
        try {
            const Verdict verdict = judge(*lists[i], dnsbl);
            ++report.judged;
            if (!verdict.header.empty()) message.SetOrAddHeader(kVerdictHeader, verdict.header);
            if (verdict.spam) {
                LogLine(CatalogueTemplate(Text::IsSpam));
                ++report.spam;
                actOnSpam(message, settings);
            } else {
                LogLine(CatalogueTemplate(Text::NotSpam));
            }
            message.spamFlag = verdict.spam;
            // set after the rewrites (which clear it): judged once, tagged once
            message.spamChecked = true;
        } catch (const ccException& error) {
            LogLine(error.Text());
        }
    }
    for (auto& message : queue) {
        if (!message->deleteFlag) continue;
        message->DeleteFile();
        ++report.deleted;
    }
    std::erase_if(queue, [](const auto& message) { return message->deleteFlag; });
    report.dnsQuestions = dnsbl.QuestionsAsked();
    return report;
}

SpamCheckReport RunSpamCheck(MessageQueue& queue, const SpamSettings& settings) {
    if (settings.resolver.empty()) return RunSpamCheck(queue, settings, SystemNameService());
    const size_t colon = settings.resolver.rfind(':');
    const std::string address = settings.resolver.substr(0, colon);
    in_addr parsed{};
    if (::inet_pton(AF_INET, address.c_str(), &parsed) != 1) {
        // a typo must not send the questions elsewhere: the own lists still work
        LogLine("DNSBL_Resolver \"" + settings.resolver + "\" is not an IPv4 address: blacklist zones not asked");
        SpamSettings withoutZones = settings;
        withoutZones.zones.clear();
        return RunSpamCheck(queue, withoutZones, SystemNameService());
    }
    const unsigned port = colon == std::string::npos ? 53 : static_cast<unsigned>(std::atoi(settings.resolver.c_str() + colon + 1));
    return RunSpamCheck(queue, settings, FixedServerNameService(address, port));
}

}  // namespace korvex
