/*
 * Sets up a listening IPv4 socket in a single call, returning either the descriptor or one of two
 * negative codes, with errno kept for the caller to report.
 */
#include "host/tcp_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace boardsim {

int listenTcp(uint32_t host, uint16_t port, int socketFlags, int backlog, uint16_t &bound) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | socketFlags, 0);
    if (fd < 0) return kNoSocket;
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = host;
    address.sin_port = htons(port);
    socklen_t length = sizeof address;
    // getsockname overwrites address with what the system bound, so a request for port 0 yields
    // the real number below.
    if (::bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0 ||
        ::listen(fd, backlog) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        // close() may change errno, so the cause is carried across it.
        const int error = errno;
        ::close(fd);
        errno = error;
        return kListenFailed;
    }
    bound = ntohs(address.sin_port);
    return fd;
}

}  // namespace boardsim
