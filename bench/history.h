// The reverse-execution history's costs on the product image: what
// recording takes off forward speed, how long one step back takes after
// 10 simulated seconds, and a reverse-continue to a watchpoint hit 5
// simulated seconds back. Measured on the board and its history as the
// debugger's target drives them (a slice, then the history's note of it),
// without the few microseconds of gdb's packets over TCP.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/elf_file.h"
#include "session.h"

namespace bench {

struct HistoryFigures {
    double historySeconds = 0;          // simulated seconds of history
    double plainWallSeconds = 0;        // forward, no history (median of the runs)
    double recordingWallSeconds = 0;    // forward, recording (median)
    double recordingCost = 0;           // recording / plain - 1
    uint32_t steps = 0;
    double medianStepMillis = 0;        // one reverse-stepi
    double maxStepMillis = 0;
    double continueSecondsBack = 0;     // simulated time from the hit to where it started
    double continueWallSeconds = 0;     // that reverse-continue
    size_t snapshots = 0;
    size_t bytes = 0;
};

HistoryFigures measureHistory(const boardsim::ElfImage &image, const RunInputs &inputs);

}  // namespace bench
