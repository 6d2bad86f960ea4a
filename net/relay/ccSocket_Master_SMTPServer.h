#pragma once
// One listening socket of the relay server. Connections it accepts are
// handed to the server, which judges the client and keeps the session.
#include "net/socket/ccSocket.h"

namespace korvex {

class RelayServer;

class ccSocket_Master_SMTPServer : public ccSocket {
public:
    explicit ccSocket_Master_SMTPServer(RelayServer& server) : server_(server) {}

    void OnAccept(int error) override;
    void OnSessionClosed(ccSocket& session) override;
    // The local port it listens on (0 when not listening).
    unsigned LocalPort() const;

private:
    RelayServer& server_;
};

}  // namespace korvex
