/*
 * Builds a listening IPv4 socket in one call: socket, bind, listen, then getsockname, stopping at
 * the first failure with errno in the result and no descriptor left open.
 */
#include "base/loopback.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace board {

Listener listenLoopback(uint16_t port, int backlog) {
    Listener l;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        l.error = errno;
        return l;
    }
    l.opened = true;
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd, backlog) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        // Saved before close, which may overwrite errno.
        l.error = errno;
        ::close(fd);
        return l;
    }
    l.fd = fd;
    // getsockname has refilled addr, so port 0 reports the port actually bound.
    l.port = ntohs(addr.sin_port);
    return l;
}

} // namespace board
