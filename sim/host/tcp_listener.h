// TCP sockets listening for clients, as the serial port, the control port
// and the debugger's port each open one, and the accepting of their clients
// in a way that a flood of clients or the open-file limit cannot turn into
// a busy loop.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace boardsim {

// Returned when socket() itself failed; any other failure is kListenFailed.
constexpr int kNoSocket = -1;
constexpr int kListenFailed = -2;

// A socket listening on `host` (an IPv4 address in network order) and `port`
// (0: a free one, whose number `bound` then gives), opened with the extra
// socket() flags (SOCK_NONBLOCK) and SO_REUSEADDR (which lets a port in
// TIME_WAIT be taken again, never one another program listens on). On
// failure the socket is closed and errno says why.
int listenTcp(uint32_t host, uint16_t port, int socketFlags, int backlog, uint16_t &bound);

// Where a server listens: an IPv4 address and a port (0: a free one).
struct ListenAddress {
    std::string host = "127.0.0.1";  // dotted quad; "localhost" is read as 127.0.0.1
    uint16_t port = 0;

    // An address only this machine reaches (127.0.0.0/8).
    bool loopback() const;
    // The address in network order, for listenTcp.
    uint32_t ip() const;
};

// "PORT" or "HOST:PORT", HOST an IPv4 address or localhost. Throws
// std::invalid_argument saying what is wrong.
ListenAddress parseListenAddress(std::string_view text);

// The clients of one listening socket. A failing accept (the open-file
// limit reached, out of memory) pauses accepting for kPauseSeconds instead
// of being retried at once, and says so on stderr once per spell of
// failures; refused clients are reported at most once a second.
class Acceptor {
public:
    // `who` names the port in messages: "UART0", "control port". Takes
    // ownership of `listener`.
    Acceptor(int listener, std::string who);
    ~Acceptor();
    Acceptor(const Acceptor &) = delete;
    Acceptor &operator=(const Acceptor &) = delete;

    static constexpr double kPauseSeconds = 0.25;

    // The descriptor to poll for new clients; -1 while accepting is paused.
    int pollFd() const;
    // The longest a poll may wait before pollFd() changes, in milliseconds;
    // -1 when it will not change by itself.
    int pauseLeftMs() const;
    // One waiting client, non-blocking and close-on-exec; -1 when none is
    // waiting or accepting failed (and is now paused).
    int accept();
    // Turns a client away: `message` (may be empty) is sent to it, the
    // connection is reset, and `why` goes to stderr (rate-limited).
    void refuse(int fd, const std::string &message, const std::string &why);

private:
    int listener_;
    std::string who_;
    double pausedUntil_ = 0;   // monotonic seconds; 0: not paused
    bool failing_ = false;     // the failure is said once until an accept succeeds
    double lastRefusalSaid_ = -1e9;
    uint64_t refusedSinceSaid_ = 0;
};

}  // namespace boardsim
