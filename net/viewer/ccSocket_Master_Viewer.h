#pragma once
// The viewer listener of one listening address: accepts viewers from the
// allowed networks, greets them with the host name and port (catalogue text
// 71) and the log backlog, and hands every new log line to its sessions.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "net/socket/ccSocket.h"

namespace korvex {

struct ViewerContext;
class ccSocket_Viewer;

class ccSocket_Master_Viewer : public ccSocket {
public:
    ccSocket_Master_Viewer(ViewerContext& context, unsigned port);
    ~ccSocket_Master_Viewer() override;

    void OnAccept(int error) override;

    // Sends bytes to every open session. Sessions that fell too far behind
    // are closed; "peer: reason" of each is appended to dropped for the
    // caller to log once the fan-out is over.
    void Fanout(std::string_view bytes, std::vector<std::string>& dropped);
    // Destroys closed sessions. Only from outside every socket handler: a
    // handler may still run on a closed session.
    void Sweep();
    size_t OpenSessions() const;
    unsigned Port() const { return port_; }

private:
    // Accepts and closes at once, with one log line naming the peer.
    void refuse(ccSocket_Viewer& session, const std::string& peer, const std::string& reason);

    ViewerContext& context_;
    unsigned port_;
    std::vector<std::unique_ptr<ccSocket_Viewer>> sessions_;
};

}  // namespace korvex
