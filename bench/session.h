// One simulated run of a target image, as the benchmarks drive it: the only
// place that talks to the simulator's Board.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/elf_file.h"

namespace bench {

struct RunInputs {
    std::string ain0;  // analog source specs, as boardsim's --ain0/--ain1 take them
    std::string ain1;
};

// Counters of a run so far.
struct RunCounters {
    double simulatedSeconds = 0;
    uint64_t firmwareInstructions = 0;  // guest instructions, ROM operations excluded
    uint64_t romCalls = 0;              // ROM operations called, all of them
    uint64_t uart0Chars = 0;            // characters that have left UART0
    double txWaitSeconds = 0;           // simulated time spent waiting on a full TX FIFO
    double asleepSeconds = 0;           // simulated time the core slept (wfi, wfe, on exit)
    uint32_t stackHighWaterBytes = 0;   // deepest stack use seen
    double uart0CharsPerSecondAllowed = 0;  // what UART0's programmed divisors and frame allow
};

class Session {
public:
    Session(const boardsim::ElfImage &image, const RunInputs &inputs);
    ~Session();
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    // Calls `callback` each time execution reaches `address` (Thumb bit ignored).
    void atAddress(uint32_t address, std::function<void()> callback);

    // Receives every byte as it leaves UART0.
    void onSerial(std::function<void(uint8_t)> sink);

    // Runs until `seconds` of simulated time have passed, `stop()` is called
    // from a callback, or the firmware faults or hangs (which throws, with the
    // simulator's diagnosis).
    void run(double seconds);
    void stop();

    RunCounters counters() const;
    // A word of guest memory, as it is now.
    uint32_t readWord(uint32_t address) const;
    // A core register, r0..r3, for reading a marker function's arguments.
    uint32_t argument(unsigned index) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The image on a board behind the debugger server, on 127.0.0.1 at a free
// port, served on a thread of its own until this is destroyed. The board
// holds at reset until a debugger resumes it.
class DebuggerSession {
public:
    DebuggerSession(const boardsim::ElfImage &image, const RunInputs &inputs);
    ~DebuggerSession();
    DebuggerSession(const DebuggerSession &) = delete;
    DebuggerSession &operator=(const DebuggerSession &) = delete;

    uint16_t port() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The address of a function symbol of the image, Thumb bit cleared; throws
// when the image has none of that name.
uint32_t functionAddress(const boardsim::ElfImage &image, const std::string &name);

}  // namespace bench
