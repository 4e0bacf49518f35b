// Where the report lines come from: a serial device, a TCP peer (a raw
// serial bridge such as the simulator's serial port) or a file (`-`: stdin).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace adcplot {

struct HostPort {
    std::string host;
    uint16_t port = 0;
};

// "HOST:PORT", "[::1]:PORT", or "PORT" alone when `defaultHost` is given.
// Throws std::invalid_argument naming what is wrong.
HostPort parseHostPort(std::string_view text, const char *defaultHost = nullptr);

// True when every address `host` resolves to is a loopback one.
bool isLoopbackHost(const std::string &host);

struct Source {
    enum class Kind { Serial, Tcp, File } kind = Kind::File;
    std::string path;  // serial device or file
    HostPort peer;     // tcp
    unsigned baud = 115200;

    std::string describe() const;  // "serial /dev/ttyACM0", "tcp 127.0.0.1:7000", "file x.txt"
    bool reconnects() const { return kind != Kind::File; }
};

// Opens the source: a non-blocking descriptor, or -1 with `error` set to one
// line such as "/dev/ttyACM0: No such file or directory".
int openSource(const Source &source, std::string &error);

// Whether termios has a speed for `baud`.
bool isSupportedBaud(unsigned baud);

}  // namespace adcplot
