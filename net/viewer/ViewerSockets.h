#pragma once
// The viewer and broadcast sockets of the service: per listening address of
// Advanced\Viewer_Listen (at most 20; "Default" or "Automatic" is every local
// address) one viewer listener on Viewer_Port and, for an address other than
// loopback, one discovery answer socket on Broadcast_Port. Feeds every log
// line to the viewer sessions.
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/viewer/ViewerContext.h"

namespace korvex {

class Korvex_Configuration;
class class_with_saveload_config;
class ccSocket_Master_Viewer;
class ccSocket_Answer_Broadcast;

class ViewerSockets {
public:
    static constexpr size_t kMaxListenAddresses = 20;

    // log: the service's log object; transfer: the configuration transfer
    // array (its secrets are masked from now on). Both outlive this object.
    ViewerSockets(Dialog_with_Logfile_and_Trigger& log, class_with_saveload_config& transfer);
    ~ViewerSockets();
    ViewerSockets(const ViewerSockets&) = delete;
    ViewerSockets& operator=(const ViewerSockets&) = delete;

    // Opens the sockets the settings ask for in the calling thread's reactor
    // and hooks into the log. A socket that cannot be opened (port taken,
    // address not local) is one log line; the others still open.
    void Open(const Korvex_Configuration& settings);
    // Closes every socket and session and unhooks from the log.
    void Close();
    // Destroys finished sessions; call from the outer loop, outside handlers.
    void Sweep();
    // Sends a log line (with its CR LF) to every session.
    void Fanout(const std::string& bytes);

    size_t ListenerCount() const { return listeners_.size(); }
    size_t BroadcastCount() const { return broadcasts_.size(); }

private:
    void openAddress(const std::string& address, const Korvex_Configuration& settings);

    std::unique_ptr<ViewerContext> context_;
    class_with_saveload_config& transfer_;
    std::vector<std::unique_ptr<ccSocket_Master_Viewer>> listeners_;
    std::vector<std::unique_ptr<ccSocket_Answer_Broadcast>> broadcasts_;
    std::thread::id serviceThread_;
    bool inFanout_ = false;
    bool hooked_ = false;  // the log's viewer fan-out points here
};

// The listening addresses of Advanced\Viewer_Listen as bind addresses ("" for
// every local IPv4 address), at most kMaxListenAddresses.
std::vector<std::string> ViewerListenAddresses(const std::string& setting);
// True for an address only this machine can reach (127.0.0.0/8, ::1).
bool IsLoopbackAddress(const std::string& address);

}  // namespace korvex
