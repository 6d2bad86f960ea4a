/*
 * Picks another local IPv4 source address when the current one cannot reach a mailbox. It lists
 * the machine's non-loopback addresses. It then tries each candidate in order: a socket must bind
 * to it, and if a probe host is set, a connection from it must succeed. The first candidate that
 * passes is logged and returned; otherwise the current address stays.
 */
#include "net/fetch/DownloadSourceAddress.h"

#include <ifaddrs.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "log/Catalogue.h"
#include "log/LogWriter.h"
#include "base/ccException.h"
#include "base/UniqueFd.h"
#include "net/socket/ccSocket.h"

namespace korvex {

std::vector<std::string> LocalIpv4Addresses() {
    std::vector<std::string> addresses;
    ifaddrs* list = nullptr;
    // When the interface list cannot be read, the result is simply empty.
    if (::getifaddrs(&list) != 0) return addresses;
    for (const ifaddrs* item = list; item; item = item->ifa_next) {
        if (!item->ifa_addr || item->ifa_addr->sa_family != AF_INET) continue;
        char text[INET_ADDRSTRLEN] = {};
        const auto* in = reinterpret_cast<const sockaddr_in*>(item->ifa_addr);
        if (!::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) continue;
        // Every 127.x.x.x address is dropped; only AF_INET entries that have an address reach this
        // test.
        if (std::string(text).rfind("127.", 0) == 0) continue;
        addresses.emplace_back(text);
    }
    ::freeifaddrs(list);
    return addresses;
}

namespace {

// A socket bound to address, without connecting: can the address be used at all?
bool bindable(const std::string& address) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    // Port 0 in the zeroed sockaddr leaves the port to the system, so only the address itself is
    // tested.
    if (::inet_pton(AF_INET, address.c_str(), &local.sin_addr) != 1) return false;
    UniqueFd fd{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    return fd && ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0;
}

bool usable(const std::string& address, const SourceAddressProbe& probe) {
    if (!bindable(address)) return false;
    try {
        ccSocket socket;
        socket.SetTimeout(probe.timeoutSeconds);
        // With no probe host, creating the socket on the candidate address alone counts as
        // success.
        if (!socket.Create(0, SOCK_STREAM, ccAbstractSocket::kAllEvents, address)) return false;
        if (probe.host.empty()) return true;
        const bool connected = socket.Connect(probe.host, probe.port);
        socket.Close();
        return connected;
    } catch (const ccException&) {
        return false;
    }
}

}  // namespace

std::string ReselectSourceAddress(const std::string& current, const std::vector<std::string>& candidates,
                                  const SourceAddressProbe& probe) {
    for (const auto& address : candidates) {
        // The special names "Default" and "Automatic" are never tried as addresses.
        if (address == current || address == "Default" || address == "Automatic") continue;
        if (!usable(address, probe)) continue;
        LogLine(CatalogueText(Text::SourceAddressUnusable, current.c_str(), address.c_str()));
        return address;
    }
    // If no candidate passes, current is returned unchanged and nothing is logged.
    return current;
}

}  // namespace korvex
