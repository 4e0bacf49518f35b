/*
 * Turns a Source into an open file descriptor and parses the host and port texts that describe a
 * TCP peer. openSource() picks one of three openers by kind; each returns a descriptor that the
 * caller then owns, or -1 with a one-line error, and closes whatever it opened before failing.
 * Serial and TCP descriptors are non-blocking. Error texts come from errno, so they are built
 * before close(), which may change it.
 */
#include "source.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <charconv>
#include <cstring>
#include <stdexcept>

namespace adcplot {

namespace {

struct Speed {
    unsigned baud;
    speed_t code;
};

// Both isSupportedBaud() and openSerial() use this table, so a rate added here is accepted and
// applied alike.
constexpr Speed kSpeeds[] = {
    {1200, B1200},       {2400, B2400},       {4800, B4800},       {9600, B9600},
    {19200, B19200},     {38400, B38400},     {57600, B57600},     {115200, B115200},
    {230400, B230400},   {460800, B460800},   {500000, B500000},   {576000, B576000},
    {921600, B921600},   {1000000, B1000000}, {1500000, B1500000}, {2000000, B2000000},
    {3000000, B3000000}, {4000000, B4000000},
};

constexpr int kConnectTimeoutMs = 3000;

std::string withErrno(const std::string &what) { return what + ": " + std::strerror(errno); }

int openSerial(const Source &source, std::string &error) {
    // O_NONBLOCK keeps open() from waiting for a carrier signal, and O_NOCTTY keeps the device
    // from becoming the process's controlling terminal.
    const int fd = ::open(source.path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        error = withErrno(source.path);
        return -1;
    }
    termios tio{};
    if (tcgetattr(fd, &tio) != 0) {
        error = withErrno(source.path + ": not a serial device");
        ::close(fd);
        return -1;
    }
    // Raw 8N1: no echo, no line editing, no CR/LF translation.
    cfmakeraw(&tio);
    // CLOCAL ignores the modem control lines and CREAD turns the receiver on. cfmakeraw() leaves
    // stop bits and hardware flow control as they were, so they are cleared below.
    tio.c_cflag |= CLOCAL | CREAD;
    tio.c_cflag &= ~(CSTOPB | PARENB | CRTSCTS);
    // A rate missing from the table leaves the device's present speed, without an error;
    // isSupportedBaud() tells beforehand.
    for (const Speed &speed : kSpeeds) {
        if (speed.baud == source.baud) {
            cfsetispeed(&tio, speed.code);
            cfsetospeed(&tio, speed.code);
        }
    }
    if (tcsetattr(fd, TCSANOW, &tio) != 0) {
        error = withErrno(source.path + ": cannot set 8N1 raw");
        ::close(fd);
        return -1;
    }
    // Drops input that was received before the new settings applied.
    tcflush(fd, TCIFLUSH);
    return fd;
}

int openTcp(const Source &source, std::string &error) {
    const std::string where = source.peer.host + ":" + std::to_string(source.peer.port);
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    const std::string port = std::to_string(source.peer.port);
    if (const int rc = getaddrinfo(source.peer.host.c_str(), port.c_str(), &hints, &found); rc != 0) {
        error = where + ": " + gai_strerror(rc);
        return -1;
    }
    int fd = -1;
    // Stays only if no address gets as far as a failed connect; otherwise the last failure
    // replaces it. It is also set when a connection succeeds, so callers must go by the return
    // value.
    error = where + ": no address";
    for (const addrinfo *a = found; a && fd < 0; a = a->ai_next) {
        fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) continue;
        int rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
        if (rc != 0 && errno == EINPROGRESS) {
            pollfd p{fd, POLLOUT, 0};
            // The limit holds for each address: a host with two silent addresses takes up to 6
            // seconds.
            rc = ::poll(&p, 1, kConnectTimeoutMs);
            if (rc == 0) {
                // A poll() that times out does not set errno, and withErrno() below needs a
                // reason.
                errno = ETIMEDOUT;
                rc = -1;
            } else if (rc > 0) {
                // A socket also becomes writable when its connect fails, so SO_ERROR has to tell
                // the two apart.
                int soError = 0;
                socklen_t len = sizeof soError;
                getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len);
                errno = soError;
                rc = soError ? -1 : 0;
            }
        }
        if (rc != 0) {
            error = withErrno(where);
            ::close(fd);
            fd = -1;
        }
    }
    freeaddrinfo(found);
    return fd;
}

int openFile(const Source &source, std::string &error) {
    // This is the process's own stdin, not a duplicate, so closing the result closes stdin.
    if (source.path == "-") return STDIN_FILENO;
    const int fd = ::open(source.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = withErrno(source.path);
        return -1;
    }
    struct stat info {};
    // Opening a directory read-only succeeds, and only reading it would fail.
    if (fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) {
        errno = EISDIR;
        error = withErrno(source.path);
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

bool isSupportedBaud(unsigned baud) {
    return std::any_of(std::begin(kSpeeds), std::end(kSpeeds), [baud](const Speed &s) { return s.baud == baud; });
}

// Splits at the last colon, so "[::1]:7000" gives host "::1" and port 7000. Without a colon the
// whole text is the port and defaultHost is required.
HostPort parseHostPort(std::string_view text, const char *defaultHost) {
    HostPort out;
    std::string_view port = text;
    const size_t colon = text.rfind(':');
    if (colon != std::string_view::npos) {
        std::string_view host = text.substr(0, colon);
        if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
            host = host.substr(1, host.size() - 2);
        }
        out.host = host;
        port = text.substr(colon + 1);
    } else if (defaultHost) {
        out.host = defaultHost;
    }
    if (out.host.empty()) {
        throw std::invalid_argument("'" + std::string(text) + "': expected HOST:PORT");
    }
    unsigned value = 0;
    const auto [end, rc] = std::from_chars(port.data(), port.data() + port.size(), value);
    // from_chars() accepts no sign or space for an unsigned value, and the end check refuses
    // trailing text such as "70x". Port 0 passes.
    if (port.empty() || rc != std::errc() || end != port.data() + port.size() || value > 65535) {
        throw std::invalid_argument("'" + std::string(text) + "': bad port '" + std::string(port) + "'");
    }
    out.port = static_cast<uint16_t>(value);
    return out;
}

bool isLoopbackHost(const std::string &host) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return false;
    bool loopback = found != nullptr;
    for (const addrinfo *a = found; a; a = a->ai_next) {
        if (a->ai_family == AF_INET) {
            const auto *in = reinterpret_cast<const sockaddr_in *>(a->ai_addr);
            loopback = loopback && (ntohl(in->sin_addr.s_addr) >> 24) == 127;
        } else if (a->ai_family == AF_INET6) {
            const auto *in6 = reinterpret_cast<const sockaddr_in6 *>(a->ai_addr);
            loopback = loopback && IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr);
        } else {
            loopback = false;
        }
    }
    freeaddrinfo(found);
    return loopback;
}

std::string Source::describe() const {
    switch (kind) {
        case Kind::Serial: return "serial " + path;
        case Kind::Tcp: return "tcp " + peer.host + ":" + std::to_string(peer.port);
        case Kind::File: return path == "-" ? "stdin" : "file " + path;
    }
    return {};
}

int openSource(const Source &source, std::string &error) {
    switch (source.kind) {
        case Source::Kind::Serial: return openSerial(source, error);
        case Source::Kind::Tcp: return openTcp(source, error);
        case Source::Kind::File: return openFile(source, error);
    }
    return -1;
}

}  // namespace adcplot
