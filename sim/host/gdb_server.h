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

#include <memory>

#include "host/gdb_board.h"
#include "host/tcp_listener.h"

namespace boardsim {

// Where the server listens: "PORT", ":PORT" or "HOST:PORT" (HOST an IPv4
// address or localhost), as the serial and control ports read theirs.
using GdbAddress = ListenAddress;
// Throws std::invalid_argument saying what is wrong.
GdbAddress parseGdbAddress(std::string_view text);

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

    std::unique_ptr<Acceptor> acceptor_;
    std::string host_;
    uint16_t port_ = 0;
};

}  // namespace boardsim
