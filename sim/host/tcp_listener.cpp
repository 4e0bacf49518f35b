#include "host/tcp_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace boardsim {

namespace {

// At most one line a second about refused clients, so that a flood of
// them cannot flood stderr.
constexpr double kRefusalReportSeconds = 1.0;

double monotonicSeconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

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
    if (::bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0 ||
        ::listen(fd, backlog) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return kListenFailed;
    }
    bound = ntohs(address.sin_port);
    return fd;
}

bool ListenAddress::loopback() const { return (ntohl(ip()) >> 24) == 127; }

uint32_t ListenAddress::ip() const {
    in_addr parsed{};
    ::inet_pton(AF_INET, host.c_str(), &parsed);
    return parsed.s_addr;
}

ListenAddress parseListenAddress(std::string_view text) {
    ListenAddress address;
    const size_t colon = text.rfind(':');
    std::string_view port = text;
    if (colon != std::string_view::npos) {
        address.host = std::string(text.substr(0, colon));
        port = text.substr(colon + 1);
        if (address.host == "localhost") address.host = "127.0.0.1";
        in_addr parsed{};
        if (::inet_pton(AF_INET, address.host.c_str(), &parsed) != 1) {
            throw std::invalid_argument("bad address '" + std::string(text.substr(0, colon)) +
                                        "' (an IPv4 address such as 127.0.0.1, or localhost)");
        }
    }
    unsigned value = 0;
    const char *end = port.data() + port.size();
    const auto [stop, error] = std::from_chars(port.data(), end, value, 10);
    if (port.empty() || port.front() < '0' || port.front() > '9' || stop != end || error != std::errc() ||
        value > 65535) {
        throw std::invalid_argument("bad TCP port '" + std::string(port) + "' (0 to 65535; 0 picks a free one)");
    }
    address.port = static_cast<uint16_t>(value);
    return address;
}

Acceptor::Acceptor(int listener, std::string who) : listener_(listener), who_(std::move(who)) {}

Acceptor::~Acceptor() {
    if (listener_ >= 0) ::close(listener_);
}

int Acceptor::pollFd() const {
    if (pausedUntil_ > 0 && monotonicSeconds() < pausedUntil_) return -1;
    return listener_;
}

int Acceptor::pauseLeftMs() const {
    if (pausedUntil_ <= 0) return -1;
    return static_cast<int>(std::ceil(std::max(0.0, pausedUntil_ - monotonicSeconds()) * 1000));
}

int Acceptor::accept() {
    if (pollFd() < 0) return -1;
    pausedUntil_ = 0;
    for (;;) {
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) {
            failing_ = false;
            return fd;
        }
        const int error = errno;
        // A client that gave up while it waited, or nobody waiting.
        if (error == EINTR || error == ECONNABORTED) continue;
        if (error == EAGAIN || error == EWOULDBLOCK) return -1;
        // The open-file limit (EMFILE, ENFILE) or memory (ENOBUFS, ENOMEM):
        // the client stays queued; trying again at once would only spin.
        pausedUntil_ = monotonicSeconds() + kPauseSeconds;
        if (!failing_) {
            std::fprintf(stderr, "boardsim: %s: cannot accept a client: %s (trying again every %.2f s)\n",
                         who_.c_str(), std::strerror(error), kPauseSeconds);
        }
        failing_ = true;
        return -1;
    }
}

void Acceptor::refuse(int fd, const std::string &message, const std::string &why) {
    if (!message.empty()) (void)::send(fd, message.data(), message.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    // A reset rather than a close: the client sees at once that it was
    // turned away, and no connection lingers here.
    const linger reset{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(fd);
    ++refusedSinceSaid_;
    const double now = monotonicSeconds();
    if (now - lastRefusalSaid_ < kRefusalReportSeconds) return;
    if (refusedSinceSaid_ > 1) {
        std::fprintf(stderr, "boardsim: %s: %s (%llu refused since the last report)\n", who_.c_str(),
                     why.c_str(), static_cast<unsigned long long>(refusedSinceSaid_));
    } else {
        std::fprintf(stderr, "boardsim: %s: %s\n", who_.c_str(), why.c_str());
    }
    lastRefusalSaid_ = now;
    refusedSinceSaid_ = 0;
}

}  // namespace boardsim
