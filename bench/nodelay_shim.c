/* LD_PRELOAD shim for bench_cycle: sets TCP_NODELAY on every TCP socket the
 * program connects, so that a client which writes one command in pieces does
 * not wait for the peer's delayed acknowledgement between the pieces. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

int connect(int fd, const struct sockaddr *address, socklen_t length) {
    static int (*real_connect)(int, const struct sockaddr *, socklen_t);
    if (!real_connect) real_connect = (int (*)(int, const struct sockaddr *, socklen_t))dlsym(RTLD_NEXT, "connect");
    if (address && (address->sa_family == AF_INET || address->sa_family == AF_INET6)) {
        const int saved = errno, one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one); /* fails harmlessly on UDP */
        errno = saved;
    }
    return real_connect(fd, address, length);
}
