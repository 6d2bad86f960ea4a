/*
 * Finds a free loopback port by letting the kernel pick one, checks whether a port accepts by
 * connecting to it, and starts a child program whose readiness is polled through that check. The
 * constructor returns only once the port accepts, and throws otherwise.
 */
#include "LoopbackService.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <thread>

#include "base/UniqueFd.h"
#include "base/ccException.h"

namespace korvex::bench {

int FreeLoopbackPort() {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // sin_port stays 0 from the zeroed address, so bind picks an unused port and getsockname reads
    // back which one. A failed socket call makes bind fail, which gives 0.
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return 0;
    return ntohs(address.sin_port);
}

bool AcceptsOnLoopback(int port) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    // A refused connection returns false at once; only a completed connect counts.
    return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

LoopbackService::LoopbackService(const std::vector<std::string>& argv, int port, const std::string& logFile,
                                 const std::string& what)
    : port_(port), process_(std::make_unique<korvex::test::ChildProcess>(argv, logFile)) {
    // Up to 100 tries 50 ms apart, about 5 s. The check after the loop decides, so success on the
    // last try still counts.
    for (int i = 0; i < 100 && !AcceptsOnLoopback(port_); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!AcceptsOnLoopback(port_)) throw ccException(what + " did not start, see " + logFile);
}

}  // namespace korvex::bench
