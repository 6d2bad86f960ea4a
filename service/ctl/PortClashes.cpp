#include "service/ctl/PortClashes.h"

#include <algorithm>

#include "config/model/Korvex_Configuration.h"
#include "net/viewer/ViewerSockets.h"

namespace korvex {
namespace {

std::vector<std::string> relayAddresses(const std::string& setting) {
    std::string text = setting;
    std::replace_if(text.begin(), text.end(), [](char c) { return c == ',' || c == ';' || c == '\t'; }, ' ');
    std::vector<std::string> words;
    for (size_t start = 0; start < text.size();) {
        const size_t end = std::min(text.find(' ', start), text.size());
        if (end > start) words.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return words;
}

bool overlap(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    for (const auto& x : a)
        for (const auto& y : b)
            if (x.empty() || y.empty() || x == y) return true;
    return false;
}

}  // namespace

std::vector<ListeningPort> ListeningPorts(const Korvex_Configuration& config) {
    std::vector<ListeningPort> ports;
    const std::vector<std::string> viewer = ViewerListenAddresses(config.Viewer_Listen);
    if (!viewer.empty()) ports.push_back({"viewer", "Advanced Viewer_Port", false, config.Viewer_Port, viewer});
    // Discovery answers only where the viewer listens beyond this machine.
    std::vector<std::string> discovery;
    std::copy_if(viewer.begin(), viewer.end(), std::back_inserter(discovery),
                 [](const std::string& address) { return !IsLoopbackAddress(address); });
    if (!discovery.empty())
        ports.push_back({"discovery", "Advanced Broadcast_Port", true, config.Broadcast_Port, discovery});
    if (config.Out_SMTP_enable && config.In_SMTP_Port != 0)
        ports.push_back({"relay", "Send In_SMTP_Port", false, config.In_SMTP_Port, relayAddresses(config.In_SMTP_Listen)});
    return ports;
}

std::vector<PortClash> PortClashes(const std::vector<ListeningPort>& mine, const std::vector<ListeningPort>& theirs,
                                   const std::string& theirName) {
    std::vector<PortClash> clashes;
    for (const auto& port : mine)
        for (const auto& other : theirs)
            if (port.udp == other.udp && port.port == other.port && overlap(port.addresses, other.addresses))
                clashes.push_back({port.what + " port " + std::to_string(port.port) + (port.udp ? "/udp" : "/tcp") + " (" +
                                       port.setting + ") is also the " + other.what + " port of " + theirName,
                                   port.setting});
    return clashes;
}

}  // namespace korvex
