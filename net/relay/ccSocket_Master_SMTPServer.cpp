/*
 * Forwards accept events and ended sessions of a listening socket to the relay server, and reads
 * back the port the kernel bound it to.
 */
#include "net/relay/ccSocket_Master_SMTPServer.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include "net/relay/RelayServer.h"

namespace korvex {

void ccSocket_Master_SMTPServer::OnAccept(int) { server_.AcceptFrom(*this); }

void ccSocket_Master_SMTPServer::OnSessionClosed(ccSocket& session) { server_.SessionEnded(session); }

unsigned ccSocket_Master_SMTPServer::LocalPort() const {
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    // A closed socket, a failed lookup, or a family other than IPv4 or IPv6 all give 0.
    if (Fd() < 0 || ::getsockname(Fd(), reinterpret_cast<sockaddr*>(&local), &length) != 0) return 0;
    if (local.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(local).sin_port);
    if (local.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(local).sin6_port);
    return 0;
}

}  // namespace korvex
