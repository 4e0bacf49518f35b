// The benchmark measurements, each over one or more simulated runs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/elf_file.h"
#include "session.h"

namespace bench {

// Guest instructions between the same point of successive report passes (the
// first byte of "AIN0" leaving UART0), in steady state.
struct PassCost {
    std::string inputs;             // "291/2748": AIN0/AIN1 in counts
    uint64_t instructions = 0;      // median over the measured passes
    uint64_t minInstructions = 0;
    uint64_t maxInstructions = 0;
    uint64_t romCalls = 0;          // median ROM operations per pass
    uint32_t passes = 0;            // passes measured
    uint32_t stackHighWaterBytes = 0;
};

struct LineFigures {
    double seconds = 0;             // simulated time of the window measured
    uint64_t chars = 0;             // characters that left UART0 in it
    double charsPerSecond = 0;
    double charsPerSecondAllowed = 0;
    double utilisation = 0;         // charsPerSecond / charsPerSecondAllowed
    double busyFraction = 0;        // share of the window not spent waiting on the TX FIFO or asleep
    uint32_t stackHighWaterBytes = 0;
    uint32_t heapUsedBytes = 0;     // heap handed out by _sbrk (images with a heap)
};

// Cost of one pass with both inputs held at constant counts.
PassCost measurePass(const boardsim::ElfImage &image, uint32_t ain0, uint32_t ain1);

// Line use and CPU load over `seconds` of the given inputs, from the first
// pass on (the set-up before it is left out).
LineFigures measureLine(const boardsim::ElfImage &image, const RunInputs &inputs, double seconds);

struct SpeedFigures {
    double simulatedSeconds = 0;    // per run
    uint32_t runs = 0;
    double medianWallSeconds = 0;
    double medianRealTimeFactor = 0;           // simulated seconds per wall second
    double medianInstructionsPerWallSecond = 0;
    double minRealTimeFactor = 0;
    double maxRealTimeFactor = 0;
};

SpeedFigures measureSpeed(const boardsim::ElfImage &image, const RunInputs &inputs,
                          double seconds, uint32_t runs);

// The board behind the debugger server with gdb's packets over TCP: the run
// speed while a breakpoint is set and never hit, and how long a single step
// takes to answer.
struct DebuggerFigures {
    uint32_t runs = 0;
    double wallSecondsPerRun = 0;
    double medianRealTimeFactor = 0;  // simulated seconds per wall second
    double minRealTimeFactor = 0;
    uint32_t steps = 0;
    double medianStepMicros = 0;      // a step packet sent to its stop reply received
    double p99StepMicros = 0;
    double maxStepMicros = 0;
};

DebuggerFigures measureDebugger(const boardsim::ElfImage &image, const RunInputs &inputs,
                                double wallSeconds, uint32_t runs, uint32_t steps);

// One row of the formatter micro-benchmark: guest instructions per call,
// the marker overhead already taken off.
struct FormatCost {
    std::string consoleFormat;      // as UARTvprintf gets it
    std::string libcFormat;         // as vsiprintf gets it
    std::string argument;           // the argument, as text
    std::string output;             // the text both produce
    double console = 0;             // UARTvprintf, output to the console included
    double libcBuffer = 0;          // vsiprintf into a buffer
    double libcConsole = 0;         // vsiprintf, then UARTwrite of the result
    uint32_t calls = 0;             // calls measured per formatter
};

struct FormatFigures {
    std::vector<FormatCost> cases;
    double markerOverhead = 0;      // instructions between two markers around nothing
    bool outputsMatch = false;      // both formatters sent the same text to the console
    std::string mismatch;           // when they did not: where
};

FormatFigures measureFormats(const boardsim::ElfImage &image);

}  // namespace bench
