/*
 * Derives the ports one configuration listens on and compares two such lists. ListeningPorts turns
 * the viewer, discovery and relay settings into ListeningPort entries with their bind addresses.
 * PortClashes pairs every entry of one list with every entry of the other and reports each pair
 * with the same protocol and port number whose addresses overlap, where an empty or wildcard
 * address overlaps any address.
 */
#include "service/ctl/PortClashes.h"

#include <algorithm>

#include "base/Strings.h"
#include "config/model/Korvex_Configuration.h"
#include "net/viewer/ViewerSockets.h"

namespace korvex {
namespace {

// The relay's In_SMTP_Listen: addresses separated by blanks, commas or semicolons.
std::vector<std::string> relayAddresses(std::string setting) {
    std::replace_if(setting.begin(), setting.end(), [](char c) { return c == ',' || c == ';' || c == '\t'; }, ' ');
    std::vector<std::string> words;
    for (const std::string& part : Split(setting, ' '))
        if (const std::string word = Trimmed(part); !word.empty()) words.push_back(word);
    // An empty or blank setting yields an empty list, and overlap() finds nothing in an empty
    // list.
    return words;
}

// "" (the viewer's "Default") and the wildcard addresses bind every address.
bool everyAddress(const std::string& address) { return address.empty() || address == "0.0.0.0" || address == "::"; }

bool overlap(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    for (const auto& x : a)
        for (const auto& y : b)
            if (everyAddress(x) || everyAddress(y) || x == y) return true;
    return false;
}

}  // namespace

std::vector<ListeningPort> ListeningPorts(const Korvex_Configuration& config) {
    std::vector<ListeningPort> ports;
    const std::vector<std::string> viewer = ViewerListenAddresses(config.Viewer_Listen);
    // The viewer port is TCP and counts only when ViewerListenAddresses yields at least one
    // address.
    if (!viewer.empty()) ports.push_back({"viewer", "Advanced Viewer_Port", false, config.Viewer_Port, viewer});
    // Discovery answers only where the viewer listens beyond this machine.
    std::vector<std::string> discovery;
    std::copy_if(viewer.begin(), viewer.end(), std::back_inserter(discovery),
                 [](const std::string& address) { return !IsLoopbackAddress(address); });
    if (!discovery.empty())
        ports.push_back({"discovery", "Advanced Broadcast_Port", true, config.Broadcast_Port, discovery});
    // The relay counts only with forwarding on; a port of 0 adds no entry.
    if (config.Out_SMTP_enable && config.In_SMTP_Port != 0)
        ports.push_back({"relay", "Send In_SMTP_Port", false, config.In_SMTP_Port, relayAddresses(config.In_SMTP_Listen)});
    return ports;
}

std::vector<PortClash> PortClashes(const std::vector<ListeningPort>& mine, const std::vector<ListeningPort>& theirs,
                                   const std::string& theirName) {
    std::vector<PortClash> clashes;
    // Each matching pair adds its own clash, so one port of mine is reported once for every port
    // of theirs it meets.
    for (const auto& port : mine)
        for (const auto& other : theirs)
            if (port.udp == other.udp && port.port == other.port && overlap(port.addresses, other.addresses))
                clashes.push_back({port.what + " port " + std::to_string(port.port) + (port.udp ? "/udp" : "/tcp") + " (" +
                                       port.setting + ") is also the " + other.what + " port of " + theirName,
                                   port.setting});
    return clashes;
}

}  // namespace korvex
