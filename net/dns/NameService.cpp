/*
 * Implements the two resolvers. LookupHost asks getaddrinfo and prints the first address it
 * returns, Query sends one raw DNS question through a freshly initialised libresolv state, and
 * HaveAddressRecords passes a whole batch to QueryAddressRecordsAtOnce. The base class uses the
 * configured name servers. FixedServerNameService overrides the same calls to target the one IPv4
 * server it was built with. Both Query versions share the query helper, which differs only in
 * whether the server list is replaced.
 */
#include "net/dns/NameService.h"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netdb.h>
#include <resolv.h>

#include <cstring>
#include <memory>

namespace korvex {

namespace {

// res_nquery with a private resolver state, so threads never share one.
std::vector<unsigned char> query(const std::string& name, int type, const sockaddr_in* server) {
    // Zeroed so that res_ninit starts from a blank state rather than from leftover stack bytes.
    struct __res_state state;
    std::memset(&state, 0, sizeof state);
    if (res_ninit(&state) != 0) return {};
    // A fixed server replaces the configured list. It also gets one retry with a 2-second
    // retransmission interval, so a silent server fails quickly.
    if (server != nullptr) {
        state.nsaddr_list[0] = *server;
        state.nscount = 1;
        state.retry = 1;
        state.retrans = 2;
    }
    // Sized to the largest DNS message so the buffer never truncates an answer, then trimmed to
    // the real length below.
    std::vector<unsigned char> answer(NS_MAXMSG);
    const int length = res_nquery(&state, name.c_str(), ns_c_in, type, answer.data(), static_cast<int>(answer.size()));
    // Closed before the length check so the state is released on failure too.
    res_nclose(&state);
    // res_nquery returns -1 for any failure, NXDOMAIN included, so callers see every failure as an
    // empty vector.
    if (length <= 0) return {};
    answer.resize(static_cast<size_t>(length));
    return answer;
}

}  // namespace

std::optional<std::string> NameService::LookupHost(const std::string& host) const {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0 || list == nullptr) return std::nullopt;
    // Frees the list on every return path below.
    std::unique_ptr<addrinfo, void (*)(addrinfo*)> holder(list, ::freeaddrinfo);
    char text[INET6_ADDRSTRLEN] = {};
    // Only the first entry is used, in the order getaddrinfo gives. Its family decides which
    // address field is printed.
    const void* address = list->ai_family == AF_INET
                              ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(list->ai_addr)->sin_addr)
                              : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(list->ai_addr)->sin6_addr);
    if (::inet_ntop(list->ai_family, address, text, sizeof text) == nullptr) return std::nullopt;
    return std::string(text);
}

std::vector<unsigned char> NameService::Query(const std::string& name, int type) const {
    return query(name, type, nullptr);
}

std::vector<DnsVerdict> NameService::HaveAddressRecords(const std::vector<std::string>& names,
                                                        std::chrono::milliseconds timeout) const {
    // The designated initializer leaves inFlight at its default of 256.
    return QueryAddressRecordsAtOnce(names, SystemNameServers(), {.timeout = timeout});
}

const NameService& SystemNameService() {
    // A function-local static, built once on first call and shared by every caller.
    static const NameService service;
    return service;
}

FixedServerNameService::FixedServerNameService(const std::string& address, unsigned port) {
    server_.sin_family = AF_INET;
    server_.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, address.c_str(), &server_.sin_addr);
}

std::vector<unsigned char> FixedServerNameService::Query(const std::string& name, int type) const {
    return query(name, type, &server_);
}

std::vector<DnsVerdict> FixedServerNameService::HaveAddressRecords(const std::vector<std::string>& names,
                                                                   std::chrono::milliseconds timeout) const {
    // The list has one server, so the retransmission goes to the same server.
    return QueryAddressRecordsAtOnce(names, {server_}, {.timeout = timeout});
}

}  // namespace korvex
