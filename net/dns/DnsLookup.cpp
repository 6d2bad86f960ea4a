/*
 * Resolves names for delivery. A host name becomes address text by trying, in turn, the system
 * lookup, a raw A-record query and a process-wide cache of earlier answers. A domain's mail
 * exchangers come from its MX records, sorted by preference and probed by connecting until one
 * answers. forEachAnswer walks the answer section of a raw reply for both queries. The cache is
 * guarded by a mutex and keeps only the first address seen for each host.
 */
#include "net/dns/DnsLookup.h"

#include <arpa/inet.h>
#include <arpa/nameser.h>

#include <algorithm>
#include <cstdio>

#include "log/Catalogue.h"
#include "base/ccException.h"
#include "net/socket/ccSocket.h"

namespace korvex {

namespace {

// Beyond this cap, each further record overwrites the last candidate instead of growing the list.
constexpr size_t kMaxMxCandidates = 2000;

bool isAddressLiteral(const std::string& host) {
    // Sixteen bytes hold the binary form of either an IPv4 or an IPv6 address.
    unsigned char buffer[16];
    return ::inet_pton(AF_INET, host.c_str(), buffer) == 1 || ::inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

// Calls visit(rr) for every answer record of a raw DNS answer.
template <typename Visit>
void forEachAnswer(std::vector<unsigned char>& answer, Visit visit) {
    // An empty answer yields no visits. A parse failure stops the walk but keeps the visits
    // already made.
    if (answer.empty()) return;
    ns_msg message;
    if (ns_initparse(answer.data(), static_cast<int>(answer.size()), &message) != 0) return;
    const int count = ns_msg_count(message, ns_s_an);
    for (int i = 0; i < count; ++i) {
        ns_rr rr;
        if (ns_parserr(&message, ns_s_an, i, &rr) != 0) return;
        visit(message, rr);
    }
}

}  // namespace

void HostAddressCache::Remember(const std::string& host, const std::string& address) {
    std::lock_guard<std::mutex> guard(lock_);
    // A linear scan that keeps the first address stored for a host; later ones are ignored.
    for (const auto& pair : pairs_)
        if (pair.host == host) return;
    pairs_.push_back({host, address});
}

std::string HostAddressCache::Find(const std::string& host) const {
    std::lock_guard<std::mutex> guard(lock_);
    for (const auto& pair : pairs_)
        if (pair.host == host) return pair.address;
    return {};
}

std::vector<IP_Pair> HostAddressCache::Pairs() const {
    std::lock_guard<std::mutex> guard(lock_);
    return pairs_;
}

HostAddressCache& ProcessHostAddressCache() {
    // Created once, on first use, and shared by every caller in the process.
    static HostAddressCache cache;
    return cache;
}

std::string QueryAddressRecord(const std::string& name, const NameService& names) {
    std::vector<unsigned char> answer = names.Query(name, ns_t_a);
    std::string found;
    forEachAnswer(answer, [&](const ns_msg&, const ns_rr& rr) {
        if (!found.empty() || ns_rr_type(rr) != ns_t_a || ns_rr_rdlen(rr) != 4) return;
        if (name != ns_rr_name(rr)) return;
        const unsigned char* a = ns_rr_rdata(rr);
        char text[32];
        std::snprintf(text, sizeof text, "%d:%d:%d:%d", a[0], a[1], a[2], a[3]);
        found = text;
    });
    return found;
}

std::string ResolveHostText(const std::string& host, HostAddressCache& cache, const NameService& names) {
    // Fallback order: a literal is returned as is, then the system lookup, the raw A record and
    // the cache. If all fail, the host text is returned unchanged.
    if (isAddressLiteral(host)) return host;
    if (auto address = names.LookupHost(host)) {
        cache.Remember(host, *address);
        return *address;
    }
    const std::string record = QueryAddressRecord(host, names);
    if (!record.empty()) {
        cache.Remember(host, record);
        return record;
    }
    const std::string cached = cache.Find(host);
    return cached.empty() ? host : cached;
}

std::vector<MxCandidate> MailExchangersOf(const std::string& domain, const NameService& names) {
    std::vector<unsigned char> answer = names.Query(domain, ns_t_mx);
    std::vector<MxCandidate> candidates;
    forEachAnswer(answer, [&](const ns_msg& message, const ns_rr& rr) {
        // The data holds a 2-byte preference followed by the exchange name. The name is
        // uncompressed against the whole message, since compression may point back into it.
        if (ns_rr_type(rr) != ns_t_mx || ns_rr_rdlen(rr) < 3) return;
        const unsigned char* data = ns_rr_rdata(rr);
        char exchange[NS_MAXDNAME];
        if (ns_name_uncompress(ns_msg_base(message), ns_msg_end(message), data + 2, exchange, sizeof exchange) < 0)
            return;
        MxCandidate candidate{exchange, static_cast<uint16_t>(ns_get16(data))};
        if (candidates.size() < kMaxMxCandidates)
            candidates.push_back(std::move(candidate));
        else
            candidates.back() = std::move(candidate);
    });
    // stable_sort keeps the answer order among equal preferences.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const MxCandidate& a, const MxCandidate& b) { return a.preference < b.preference; });
    return candidates;
}

std::string FindMailExchanger(const std::string& domain, const ConnectionOptions& options, const NameService& names,
                              MxProbe probe) {
    // Each candidate gets a fresh socket with the probe timeout. The result is the first one that
    // connects, otherwise the last one tried, or empty when there are no MX records. A connect
    // timeout, or a false return from Connect, moves on; any other exception propagates.
    const std::vector<MxCandidate> candidates = MailExchangersOf(domain, names);
    std::string tried;
    for (const auto& candidate : candidates) {
        tried = candidate.exchange;
        ccSocket socket;
        socket.SetTimeout(probe.timeoutSeconds);
        socket.Create(options);
        bool connected = false;
        try {
            connected = socket.Connect(candidate.exchange, probe.port);
        } catch (const ccException& e) {
            // A silent exchanger must not keep the mail from the next one.
            if (e.Text() != CatalogueText(Text::ConnectTimeout)) throw;
        }
        // The probe socket is closed even after a success; only the exchanger's name is returned.
        socket.Close();
        if (connected) break;
    }
    return tried;
}

}  // namespace korvex
