// The debugger's door: a TCP port on a local address where one gdb at a
// time attaches to the board. The board holds at reset until the first
// debugger resumes it. While the core runs, the socket is looked at between
// bounded slices of the run, so an interrupt (0x03) stops it within a slice.
// A debugger that detaches leaves the board running; one that drops the
// connection leaves it as it was; either way the next one may attach.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "host/gdb_board.h"

namespace boardsim {

struct GdbAddress {
    std::string host = "127.0.0.1";
    uint16_t port = 0;  // 0: any free port
};

// "PORT" or "HOST:PORT", HOST an IPv4 address of this machine. Throws
// std::invalid_argument.
GdbAddress parseGdbAddress(std::string_view text);
// 127.0.0.0/8: only this machine reaches it.
bool isLoopback(const GdbAddress &address);

class GdbServer {
public:
    explicit GdbServer(const GdbAddress &address);  // throws std::runtime_error
    ~GdbServer();
    GdbServer(const GdbServer &) = delete;
    GdbServer &operator=(const GdbServer &) = delete;

    const std::string &host() const { return host_; }
    uint16_t port() const { return port_; }

    // Serves debuggers until the run ends, a debugger kills it, or `stop`
    // says so; returns the exit code.
    using StopRequested = std::function<bool()>;
    int serve(BoardTarget &target, const StopRequested &stop);

private:
    int accept(int timeoutMs);
    // Refuses the connection waiting while a debugger is attached.
    void refuseWaiting();
    // One debugger's connection, until it goes.
    gdb::Session::State converse(BoardTarget &target, int client, const StopRequested &stop);

    int listen_ = -1;
    std::string host_;
    uint16_t port_ = 0;
};

}  // namespace boardsim
