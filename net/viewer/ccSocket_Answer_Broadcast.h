#pragma once
// The discovery answer: any datagram from an allowed peer on the broadcast
// port makes the service send its host name, without terminator, as one
// datagram to the answer address and port. Its content is not looked at.
#include <ctime>
#include <string>

#include "net/socket/ccSocket.h"

namespace korvex {

struct ViewerContext;

class ccSocket_Answer_Broadcast : public ccSocket {
public:
    static constexpr size_t kMaxDatagram = 100000;

    ccSocket_Answer_Broadcast(ViewerContext& context, std::string answerAddress, unsigned answerPort);

    void OnReceive(int error) override;

private:
    void answer();
    // One line per refused peer and minute: a discovery repeats every few
    // seconds, and a datagram costs the sender nothing.
    void logRefusal(const std::string& peer);

    ViewerContext& context_;
    std::string answerAddress_;
    unsigned answerPort_;
    std::string lastRefusedPeer_;
    std::time_t lastRefusalTime_ = 0;
};

}  // namespace korvex
