/*
 * Sends A-record questions for many names over one UDP socket, in windows of at most inFlight
 * names, and fills a vector of verdicts that starts as all TimedOut. QueryAddressRecordsAtOnce
 * builds each packet with res_nmkquery and overwrites its id with one derived from a single random
 * start. It then hands each window to runWindow. runWindow sends every question, polls for replies
 * until the deadline and retransmits unanswered ones once at half the time-out. It accepts a reply
 * only when the source, id and question name all match. ResolverState supplies the libresolv state
 * both for building packets and for reading the system name servers.
 */
#include "net/dns/ParallelQuery.h"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <poll.h>
#include <resolv.h>
#include <strings.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <random>

#include "base/UniqueFd.h"

namespace korvex {
namespace {

using Clock = std::chrono::steady_clock;

// A private resolver state: res_nmkquery needs one, threads never share it.
class ResolverState {
public:
    // Records whether res_ninit succeeded, so the destructor calls res_nclose only on an
    // initialised state.
    ResolverState() { ok_ = res_ninit(&state_) == 0; }
    ~ResolverState() {
        if (ok_) res_nclose(&state_);
    }
    ResolverState(const ResolverState&) = delete;
    ResolverState& operator=(const ResolverState&) = delete;
    bool ok() const { return ok_; }
    res_state get() { return &state_; }

private:
    struct __res_state state_ {};
    bool ok_ = false;
};

// One question in flight. id is the query id written into the packet's first two bytes. answered
// flips once a matching reply arrives, so that question is neither counted twice nor
// retransmitted.
struct Question {
    size_t index;       // into the caller's names
    uint16_t id;
    std::vector<unsigned char> packet;
    bool answered = false;
};

// Compares only port and IPv4 address, both in network order, so the address filled in by recvfrom
// equals the configured entry whatever its padding holds.
bool sameServer(const sockaddr_in& a, const sockaddr_in& b) {
    return a.sin_port == b.sin_port && a.sin_addr.s_addr == b.sin_addr.s_addr;
}

// The result of sendto is ignored. A failed send shows up only as a missing answer, which the
// retransmission or the time-out then covers.
void sendQuestion(int fd, const Question& q, const sockaddr_in& server) {
    ::sendto(fd, q.packet.data(), q.packet.size(), 0, reinterpret_cast<const sockaddr*>(&server), sizeof server);
}

// The verdict an answer gives for name, or nothing when it is not an answer
// to that question.
std::optional<DnsVerdict> verdictOf(const unsigned char* data, int length, uint16_t id, const std::string& name) {
    ns_msg message;
    if (ns_initparse(data, length, &message) != 0 || ns_msg_id(message) != id) return std::nullopt;
    if (ns_msg_count(message, ns_s_qd) != 1) return std::nullopt;
    ns_rr question;
    if (ns_parserr(&message, ns_s_qd, 0, &question) != 0) return std::nullopt;
    std::string asked = ns_rr_name(question);
    std::string wanted = name;
    // ns_rr_name gives the owner without the root dot, so "Example.org." asked as a name matches
    // "example.org" in the reply. The comparison ignores case.
    if (!wanted.empty() && wanted.back() == '.') wanted.pop_back();
    if (::strcasecmp(asked.c_str(), wanted.c_str()) != 0) return std::nullopt;
    // Any error rcode, such as NXDOMAIN, SERVFAIL or REFUSED, settles the question as NotFound
    // instead of leaving it to time out.
    if (ns_msg_getflag(message, ns_f_rcode) != ns_r_noerror) return DnsVerdict::NotFound;
    const int count = ns_msg_count(message, ns_s_an);
    for (int i = 0; i < count; ++i) {
        ns_rr rr;
        // A record that fails to parse stops the scan, and the answer then yields NotFound.
        if (ns_parserr(&message, ns_s_an, i, &rr) != 0) break;
        // Only an IN-class A record counts, so an answer holding just a CNAME gives NotFound.
        if (ns_rr_type(rr) == ns_t_a && ns_rr_class(rr) == ns_c_in) return DnsVerdict::Found;
    }
    return DnsVerdict::NotFound;
}

// Sends one window of questions and collects their answers.
void runWindow(int fd, std::vector<Question>& window, const std::vector<std::string>& names,
               const std::vector<sockaddr_in>& servers, std::chrono::milliseconds timeout,
               std::vector<DnsVerdict>& verdicts) {
    // The whole window goes to the first server before any waiting, so the batch costs about one
    // round trip.
    for (const auto& q : window) sendQuestion(fd, q, servers[0]);
    const auto start = Clock::now();
    const auto deadline = start + timeout;
    bool retransmitted = false;
    // open counts the unanswered questions. The loop ends when it reaches zero or at the deadline.
    size_t open = window.size();
    unsigned char buffer[NS_MAXMSG];
    while (open > 0) {
        const auto now = Clock::now();
        if (now >= deadline) break;
        // With a 5000 ms time-out, unanswered questions are sent again once 2500 ms have passed.
        // With a single server they go to servers[0] again.
        if (!retransmitted && now >= start + timeout / 2) {
            // UDP loses datagrams: ask once more, at the next server if there is one
            for (const auto& q : window)
                if (!q.answered) sendQuestion(fd, q, servers[servers.size() > 1 ? 1 : 0]);
            retransmitted = true;
        }
        // Before the retransmission, poll waits only up to the half-way mark, so the loop wakes in
        // time to retransmit. After it, poll waits up to the deadline.
        const auto until = retransmitted ? deadline : start + timeout / 2;
        // The added 1 ms keeps a remainder below a millisecond from rounding to a zero wait that
        // would spin. For example, 0.4 ms left gives a 1 ms wait.
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count() + 1;
        pollfd p{fd, POLLIN, 0};
        // A poll time-out, error or interruption just loops back, and the clock is checked again.
        if (::poll(&p, 1, static_cast<int>(wait)) <= 0) continue;
        sockaddr_in from{};
        socklen_t fromLength = sizeof from;
        const ssize_t n =
            ::recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
        // A datagram shorter than the 12-byte DNS header, or a failed recvfrom (-1), is dropped.
        if (n < NS_HFIXEDSZ) continue;
        bool known = false;
        for (const auto& server : servers) known = known || sameServer(server, from);
        if (!known) continue;
        const uint16_t id = static_cast<uint16_t>((buffer[0] << 8) | buffer[1]);
        // Ids are unique within one window, since a window holds at most 4096 of the 65536 ids.
        // The loop therefore stops at the first question with this id. A reply whose name does not
        // match leaves that question open.
        for (auto& q : window) {
            if (q.answered || q.id != id) continue;
            if (auto verdict = verdictOf(buffer, static_cast<int>(n), id, names[q.index])) {
                verdicts[q.index] = *verdict;
                q.answered = true;
                --open;
            }
            break;
        }
    }
}

}  // namespace

std::vector<DnsVerdict> QueryAddressRecordsAtOnce(const std::vector<std::string>& names,
                                                  const std::vector<sockaddr_in>& servers,
                                                  const ParallelQueryOptions& options) {
    // Prefilled, so unanswered names report TimedOut, and so do all names when setup fails.
    std::vector<DnsVerdict> verdicts(names.size(), DnsVerdict::TimedOut);
    if (names.empty() || servers.empty()) return verdicts;
    ResolverState state;
    UniqueFd fd{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
    if (!state.ok() || !fd) return verdicts;
    // random ids make a forged answer from off the path a guess
    std::mt19937 random{std::random_device{}()};
    // Later ids are firstId + i, wrapping modulo 65536. For example, 65535 + 1 gives 0.
    const auto firstId = static_cast<uint16_t>(random());
    // Clamped to the range 1..4096. A value of 0 would keep the outer loop from ever advancing.
    const size_t inFlight = std::max<size_t>(1, std::min<size_t>(options.inFlight, 4096));
    for (size_t begin = 0; begin < names.size(); begin += inFlight) {
        std::vector<Question> window;
        for (size_t i = begin; i < std::min(names.size(), begin + inFlight); ++i) {
            // The packet buffer is 512 bytes. res_nmkquery returns -1 when the name does not fit
            // or is not a valid DNS name.
            Question q{i, static_cast<uint16_t>(firstId + i), std::vector<unsigned char>(NS_PACKETSZ)};
            const int length = res_nmkquery(state.get(), ns_o_query, names[i].c_str(), ns_c_in, ns_t_a, nullptr, 0,
                                            nullptr, q.packet.data(), static_cast<int>(q.packet.size()));
            if (length <= 0) {
                verdicts[i] = DnsVerdict::NotFound;  // not a name DNS can carry
                continue;
            }
            q.packet.resize(static_cast<size_t>(length));
            // res_nmkquery chooses its own id. It is replaced here, in big-endian order, by q.id,
            // which runWindow and verdictOf match against.
            q.packet[0] = static_cast<unsigned char>(q.id >> 8);
            q.packet[1] = static_cast<unsigned char>(q.id & 0xFF);
            window.push_back(std::move(q));
        }
        // Windows run one after another, so the total time is about timeout per window. A window
        // whose names all failed to encode returns at once.
        runWindow(fd.get(), window, names, servers, options.timeout, verdicts);
    }
    return verdicts;
}

std::vector<sockaddr_in> SystemNameServers() {
    ResolverState state;
    std::vector<sockaddr_in> servers;
    if (!state.ok()) return servers;
    // Only AF_INET entries are kept, since the query socket is IPv4.
    for (int i = 0; i < state.get()->nscount; ++i)
        if (state.get()->nsaddr_list[i].sin_family == AF_INET) servers.push_back(state.get()->nsaddr_list[i]);
    return servers;
}

}  // namespace korvex
