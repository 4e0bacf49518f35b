// The command line of boardsim.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "board/board.h"
#include "board/grammar.h"
#include "host/serial.h"

namespace boardsim {

struct CommandLine {
    BoardOptions board;
    std::string elf;
    SerialTarget serial;          // where UART0's bytes go; stdout by default
    std::string serialLink;     // pty: a symlink to it for the run
    bool serialWait = false;    // hold the core at reset until a client attaches
    std::string traceFile;  // empty: no trace
    bool stats = false;
    std::optional<bool> realtime;  // unset: realtime on a terminal, a pty or a TCP port
    std::optional<uint16_t> controlPort;  // --control tcp:PORT; 0: a free port
    std::string gdb;               // PORT or HOST:PORT of the debugger server; empty: none
    bool gdbPublic = false;        // --gdb may listen where other machines reach it
    std::string coverageFile;      // lcov tracefile of the lines that ran; empty: none
    std::string vcdFile;           // Value Change Dump of the board's signals; empty: none
    std::vector<bool> vcdSignals;  // which of SignalTrace::signals() it records
    uint64_t historyLimitMib = 256;  // the reverse-execution history's memory, MiB
};

// The largest --history-limit, MiB (1 TiB).
constexpr uint64_t kMaxHistoryLimitMib = 1048576;

// A whole decimal number up to `max`. Throws std::invalid_argument.
uint64_t parseCount(std::string_view text, uint64_t max);

// The longest --ready-delay: about 54 simulated seconds at 80 MHz, far
// beyond any real part, and small enough that times cannot overflow.
constexpr uint64_t kMaxReadyDelayCycles = 0xFFFFFFFF;

// The fastest terminal rate a UART's divisors can meet: 80 MHz / 8.
constexpr uint64_t kMaxTerminalBaud = 10000000;

// Fills `out` from argv. Returns an exit code when the program should stop
// here: 0 after --help or --version, 2 after a bad option (one line on stderr).
std::optional<int> parseCommandLine(int argc, char **argv, CommandLine &out);

}  // namespace boardsim
