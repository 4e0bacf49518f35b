// A small GDB remote protocol client over TCP, for the server's tests and
// the benchmark: packets with their acknowledgements, console output
// gathered on the side, raw bytes for what no well-behaved client sends.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <string_view>

namespace boardsim::gdbtest {

// A TCP connection to 127.0.0.1:port; -1 when none is made.
inline int connectLoopback(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(port);
    where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr *>(&where), sizeof where) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

class GdbClient {
public:
    explicit GdbClient(uint16_t port) : fd_(connectLoopback(port)) {
        if (fd_ < 0) throw std::runtime_error("cannot connect to port " + std::to_string(port));
        const int yes = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    }
    ~GdbClient() { close(); }
    GdbClient(const GdbClient &) = delete;
    GdbClient &operator=(const GdbClient &) = delete;

    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    static std::string frame(std::string_view data) {
        unsigned sum = 0;
        for (char c : data) sum += static_cast<uint8_t>(c);
        char tail[4];
        std::snprintf(tail, sizeof tail, "#%02x", sum & 0xFF);
        return "$" + std::string(data) + tail;
    }

    void sendRaw(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (sent <= 0) throw std::runtime_error("send failed");
            bytes.remove_prefix(static_cast<size_t>(sent));
        }
    }

    // The next byte from the server; -1 on timeout or a closed connection.
    int readByte(int timeoutMs = 5000) {
        if (at_ == buffer_.size()) {
            buffer_.clear();
            at_ = 0;
            pollfd readable{fd_, POLLIN, 0};
            if (::poll(&readable, 1, timeoutMs) <= 0) return -1;
            char chunk[4096];
            const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
            if (got <= 0) return -1;
            buffer_.assign(chunk, static_cast<size_t>(got));
        }
        return static_cast<uint8_t>(buffer_[at_++]);
    }

    // The next acknowledgement ('+' or '-'), or 0 if none came.
    char readAck(int timeoutMs = 5000) {
        const int c = readByte(timeoutMs);
        return c == '+' || c == '-' ? static_cast<char>(c) : 0;
    }

    // The next packet's data, acknowledged; console output ('O' packets) is
    // added to console and skipped. Throws on a timeout or a bad checksum.
    std::string readPacket(int timeoutMs = 5000) {
        for (;;) {
            int c = readByte(timeoutMs);
            while (c != '$') {
                if (c < 0) throw std::runtime_error("no reply");
                c = readByte(timeoutMs);
            }
            std::string data;
            for (c = readByte(timeoutMs); c != '#'; c = readByte(timeoutMs)) {
                if (c < 0) throw std::runtime_error("reply cut off");
                data += static_cast<char>(c);
            }
            const int high = readByte(timeoutMs);
            const int low = readByte(timeoutMs);
            const std::string check{static_cast<char>(high), static_cast<char>(low)};
            if (frame(data).substr(frame(data).size() - 2) != check) {
                throw std::runtime_error("bad checksum on '" + data + "'");
            }
            if (ackMode) sendRaw("+");
            if (data.size() > 1 && data[0] == 'O' && data != "OK") {
                for (size_t i = 1; i + 1 < data.size(); i += 2) {
                    console += static_cast<char>(std::stoi(data.substr(i, 2), nullptr, 16));
                }
                continue;
            }
            return data;
        }
    }

    // Sends a packet and returns the reply (after its acknowledgement).
    std::string request(std::string_view data, int timeoutMs = 5000) {
        sendRaw(frame(data));
        if (ackMode && readAck(timeoutMs) != '+') throw std::runtime_error("no ack for " + std::string(data));
        return readPacket(timeoutMs);
    }

    bool ackMode = true;
    std::string console;

private:
    int fd_ = -1;
    std::string buffer_;
    size_t at_ = 0;
};

}  // namespace boardsim::gdbtest
