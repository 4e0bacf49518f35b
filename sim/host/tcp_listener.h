// A TCP socket listening for clients, as the serial port, the control port
// and the debugger's port each open one.
#pragma once

#include <cstdint>

namespace boardsim {

// Returned when socket() itself failed; any other failure is kListenFailed.
constexpr int kNoSocket = -1;
constexpr int kListenFailed = -2;

// A socket listening on `host` (an IPv4 address in network order) and `port`
// (0: a free one, whose number `bound` then gives), opened with the extra
// socket() flags (SOCK_NONBLOCK) and SO_REUSEADDR. On failure the socket is
// closed and errno says why.
int listenTcp(uint32_t host, uint16_t port, int socketFlags, int backlog, uint16_t &bound);

}  // namespace boardsim
