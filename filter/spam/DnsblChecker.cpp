/*
 * Decides whether a message's header addresses are listed on DNS blacklist zones. It asks the name
 * service in batches and keeps each answer, keyed by question name, for the checker's lifetime.
 * Check and Prefetch build "reversed-address.zone" names through questionsFor, which leaves out
 * names already answered. ask sends those names as one batch, stores every verdict and drops each
 * zone that timed out. Zones are removed from zones_ in place, so a dropped zone is neither asked
 * nor consulted afterwards.
 */
#include "filter/spam/DnsblChecker.h"

#include <algorithm>
#include <set>

#include "base/Strings.h"
#include "log/Catalogue.h"
#include "log/LogWriter.h"

namespace korvex {
namespace {

constexpr size_t kMaxAddresses = 25;
constexpr const char* kSkippedParts[] = {"192.168.", "127.0.0.", "0.0.0.0"};
constexpr const char* kZoneTestAddress = "1.1.168.192";

std::string questionName(const std::string& reversed, const std::string& zone) { return reversed + "." + zone; }

}  // namespace

std::vector<std::string> AddressesToLookUp(const std::vector<std::string>& ipList) {
    std::vector<std::string> addresses;
    for (const auto& address : ipList) {
        const bool skipped = std::any_of(std::begin(kSkippedParts), std::end(kSkippedParts),
                                         [&](const char* part) { return address.find(part) != std::string::npos; });
        if (skipped) continue;
        addresses.push_back(address);
        // Only kept addresses count towards the limit; skipped ones do not.
        if (addresses.size() == kMaxAddresses) break;
    }
    return addresses;
}

std::string ReversedAddress(const std::string& address) {
    std::vector<std::string> parts = Split(address, '.');
    std::reverse(parts.begin(), parts.end());
    std::string reversed;
    for (const auto& part : parts) reversed += (reversed.empty() ? "" : ".") + part;
    return reversed;
}

DnsblChecker::DnsblChecker(std::vector<std::string> zones, const NameService& names, std::chrono::milliseconds timeout)
    : names_(names), timeout_(timeout) {
    // Zones are trimmed and blank entries are dropped; duplicates are kept.
    for (auto& zone : zones) {
        zone = Trimmed(zone);
        if (!zone.empty()) zones_.push_back(std::move(zone));
    }
}

void DnsblChecker::TestZones() {
    std::vector<std::string> questions;
    for (const auto& zone : zones_) questions.push_back(questionName(kZoneTestAddress, zone));
    // Verdicts are read by position, one per question in the same order. Any verdict other than
    // Found, including TimedOut, keeps the zone.
    const std::vector<DnsVerdict> verdicts = names_.HaveAddressRecords(questions, timeout_);
    asked_ += questions.size();
    std::vector<std::string> working;
    for (size_t i = 0; i < zones_.size(); ++i) {
        if (verdicts[i] == DnsVerdict::Found)
            LogLine(CatalogueText(Text::BlacklistUnusable, zones_[i]));
        else
            working.push_back(zones_[i]);
    }
    zones_ = std::move(working);
}

std::vector<DnsblChecker::Question> DnsblChecker::questionsFor(const std::vector<std::string>& addresses) const {
    std::vector<Question> questions;
    for (const auto& address : AddressesToLookUp(addresses)) {
        const std::string reversed = ReversedAddress(address);
        for (const auto& zone : zones_) {
            std::string name = questionName(reversed, zone);
            // Names already answered are skipped. Duplicates within one call are not removed here;
            // Prefetch removes them with its set.
            if (!answers_.contains(name)) questions.push_back({std::move(name), zone});
        }
    }
    return questions;
}

void DnsblChecker::ask(const std::vector<Question>& questions) {
    if (questions.empty()) return;
    std::vector<std::string> names;
    for (const auto& q : questions) names.push_back(q.name);
    const std::vector<DnsVerdict> verdicts = names_.HaveAddressRecords(names, timeout_);
    asked_ += names.size();
    std::vector<std::string> silentZones;
    for (size_t i = 0; i < questions.size(); ++i) {
        // Every verdict is stored, TimedOut included, so a name is never asked twice in a run.
        answers_[questions[i].name] = verdicts[i];
        // Each zone is collected once, so a zone with many timed-out questions is logged and
        // dropped once.
        if (verdicts[i] == DnsVerdict::TimedOut && std::find(silentZones.begin(), silentZones.end(),
                                                             questions[i].zone) == silentZones.end())
            silentZones.push_back(questions[i].zone);
    }
    for (const auto& zone : silentZones) dropZone(zone);
}

void DnsblChecker::dropZone(const std::string& zone) {
    // one line for the run, not one per message
    LogLine(CatalogueText(Text::BlacklistUnusable, zone));
    std::erase(zones_, zone);
}

void DnsblChecker::Prefetch(const std::vector<std::vector<std::string>>& addressLists) {
    std::vector<Question> questions;
    std::set<std::string> seen;
    // questionsFor only skips names already answered, not names queued in this batch, so seen
    // removes names shared by several messages.
    for (const auto& addresses : addressLists)
        for (auto& q : questionsFor(addresses))
            if (seen.insert(q.name).second) questions.push_back(std::move(q));
    ask(questions);
}

std::optional<DnsblListing> DnsblChecker::Check(const std::vector<std::string>& addresses) {
    // When Prefetch has run, questionsFor returns nothing and ask returns at once; otherwise the
    // missing names are asked here.
    ask(questionsFor(addresses));
    for (const auto& address : AddressesToLookUp(addresses)) {
        const std::string reversed = ReversedAddress(address);
        // Iterates zones_ after ask, so cached answers from a zone dropped for timing out are
        // ignored.
        for (const auto& zone : zones_) {
            const auto found = answers_.find(questionName(reversed, zone));
            if (found != answers_.end() && found->second == DnsVerdict::Found) return DnsblListing{address, zone};
        }
    }
    return std::nullopt;
}

}  // namespace korvex
