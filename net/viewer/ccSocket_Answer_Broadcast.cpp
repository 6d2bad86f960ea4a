/*
 * Answers discovery datagrams on the broadcast port. OnReceive drains every waiting datagram; each
 * one from an allowed peer triggers a datagram with the host name to the configured answer
 * address, and each refused peer goes to logRefusal, which limits the log lines.
 */
#include "net/viewer/ccSocket_Answer_Broadcast.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <vector>

#include "log/Catalogue.h"
#include "net/viewer/ViewerContext.h"

namespace korvex {

ccSocket_Answer_Broadcast::ccSocket_Answer_Broadcast(ViewerContext& context, std::string answerAddress,
                                                     unsigned answerPort)
    : context_(context), answerAddress_(std::move(answerAddress)), answerPort_(answerPort) {}

void ccSocket_Answer_Broadcast::OnReceive(int) {
    // A datagram longer than the buffer is cut, which does not matter because its content is never
    // read.
    std::vector<char> buffer(kMaxDatagram);
    for (;;) {
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
        // MSG_DONTWAIT ends the loop once the queue is empty instead of blocking the reactor.
        const ssize_t n = ::recvfrom(Fd(), buffer.data(), buffer.size(), MSG_DONTWAIT,
                                     reinterpret_cast<sockaddr*>(&peer), &length);
        if (n < 0) return;  // drained (or an ICMP error of an earlier answer)
        if (context_.allowed.Contains(peer))
            answer();
        else
            logRefusal(AddressText(peer));
    }
}

void ccSocket_Answer_Broadcast::answer() {
    int one = 1;
    ::setsockopt(Fd(), SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(static_cast<uint16_t>(answerPort_));
    // The answer address must be an IPv4 literal; otherwise nothing is sent and nothing is logged.
    if (::inet_pton(AF_INET, answerAddress_.c_str(), &target.sin_addr) != 1) return;
    const std::string& name = context_.hostName;
    ::sendto(Fd(), name.data(), name.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&target), sizeof target);
}

void ccSocket_Answer_Broadcast::logRefusal(const std::string& peer) {
    const std::time_t now = std::time(nullptr);
    // Only the last refused peer is remembered: with peers A and B alternating, every datagram is
    // logged; with A alone, once per 60 seconds.
    if (peer == lastRefusedPeer_ && now - lastRefusalTime_ < 60) return;
    lastRefusedPeer_ = peer;
    lastRefusalTime_ = now;
    context_.log.WriteLogLine(CatalogueText(Text::ViewerRefused, peer, "discovery datagram, not in Advanced\\Viewer_Allowed"));
}

}  // namespace korvex
