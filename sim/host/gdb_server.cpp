#include "host/gdb_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "host/tcp_listener.h"

namespace boardsim {

namespace {

// How long a halted board waits on the socket before looking at `stop`.
constexpr int kIdlePollMs = 100;
// A debugger that does not read its replies for this long is gone: the
// board never waits on it for longer.
constexpr int kSendTimeoutSeconds = 10;

bool sendAll(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        data.remove_prefix(static_cast<size_t>(sent));
    }
    return true;
}

}  // namespace

GdbAddress parseGdbAddress(std::string_view text) {
    // ":PORT", as gdb's own `target remote :PORT` writes it, is this machine.
    if (text.starts_with(':')) text.remove_prefix(1);
    return parseListenAddress(text);
}

GdbServer::GdbServer(const GdbAddress &address) : host_(address.host) {
    const int listener = listenTcp(address.ip(), address.port, 0, 1, port_);
    if (listener == kNoSocket) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    if (listener < 0) {
        throw std::runtime_error(address.host + ":" + std::to_string(address.port) + ": " +
                                 std::strerror(errno));
    }
    acceptor_ = std::make_unique<Acceptor>(listener, "gdb");
}

GdbServer::~GdbServer() = default;

int GdbServer::accept(int timeoutMs) {
    // While accepting is paused (the open-file limit), the listener is not
    // polled, so a waiting client cannot turn this into a busy loop.
    pollfd waiting{acceptor_->pollFd(), POLLIN, 0};
    if (::poll(&waiting, 1, timeoutMs) <= 0) return -1;
    const int client = acceptor_->accept();
    if (client >= 0) {
        // The session writes with blocking sends, bounded by SO_SNDTIMEO.
        ::fcntl(client, F_SETFL, ::fcntl(client, F_GETFL) & ~O_NONBLOCK);
        // Replies are small and answer a request: send them at once.
        const int yes = 1;
        ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
        const timeval timeout{kSendTimeoutSeconds, 0};
        ::setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    }
    return client;
}

void GdbServer::refuseWaiting() {
    // Accepted and reset at once: the second debugger sees its connection
    // refused now, rather than waiting on a backlog nobody reads.
    const int fd = acceptor_->accept();
    if (fd < 0) return;
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    char from[INET_ADDRSTRLEN] = "?";
    if (::getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &length) == 0) {
        inet_ntop(AF_INET, &peer.sin_addr, from, sizeof from);
    }
    acceptor_->refuse(fd, "",
                      std::string("refused a debugger from ") + from + ":" +
                          std::to_string(ntohs(peer.sin_port)) + ": one is attached (one at a time)");
}

gdb::Session::State GdbServer::converse(BoardTarget &target, int client,
                                        const StopRequested &stop) {
    bool broken = false;
    gdb::Session session(target, [client, &broken](std::string_view data) {
        if (!broken && !sendAll(client, data)) broken = true;
    });
    char buffer[4096];
    while (!stop() && !broken) {
        const auto state = session.state();
        if (state == gdb::Session::State::Detached || state == gdb::Session::State::Killed) break;
        pollfd readable[2] = {{client, POLLIN, 0}, {acceptor_->pollFd(), POLLIN, 0}};
        const int ready = ::poll(readable, 2, session.running() ? 0 : kIdlePollMs);
        if (ready > 0 && (readable[0].revents & (POLLIN | POLLHUP | POLLERR))) {
            const ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;  // gone: one waiting is the next debugger
            session.receive(std::string_view(buffer, static_cast<size_t>(got)));
        }
        if (ready > 0 && (readable[1].revents & POLLIN)) {
            // Another debugger. The attached one may just have left (its
            // last bytes and its end still unread): then the new one is the
            // next, else it is refused.
            bool gone = false;
            for (;;) {
                const ssize_t got = ::recv(client, buffer, sizeof buffer, MSG_DONTWAIT);
                if (got > 0) {
                    session.receive(std::string_view(buffer, static_cast<size_t>(got)));
                    continue;
                }
                gone = got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
                break;
            }
            if (gone) break;
            refuseWaiting();
        }
        // What the control port asked for while the core is halted.
        if (!session.running()) target.runPosted();
        session.runSlice();
    }
    return session.state();
}

int GdbServer::serve(BoardTarget &target, const StopRequested &stop) {
    bool running = false;  // no debugger: a detached board runs on
    while (!stop()) {
        if (running) {
            target.resume(false);
            if (const auto code = target.finished()) return *code;
        }
        const int client = accept(running ? 0 : kIdlePollMs);
        if (!running) target.runPosted();
        if (client < 0) continue;
        const auto state = converse(target, client, stop);
        ::close(client);
        target.clearPoints();
        switch (state) {
            case gdb::Session::State::Killed: return 0;
            case gdb::Session::State::Exited: return target.finished().value_or(0);
            case gdb::Session::State::Detached:  // the board runs on
            case gdb::Session::State::Running: running = true; break;  // dropped while running
            case gdb::Session::State::Halted: running = false; break;
        }
    }
    return target.finished().value_or(0);
}

}  // namespace boardsim
