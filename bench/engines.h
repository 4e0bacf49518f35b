// The board against its engine's neighbours, and its own cost in host
// instructions: the store-density loop on the board and on QEMU's
// mps2-an386, and callgrind's count of the host instructions a run of
// boardsim takes (exact and repeatable, where wall time moves with the
// machine's load).
#pragma once

#include <cstdint>
#include <string>

#include "board_cost.h"
#include "session.h"

namespace bench {

// Guest instructions per wall second on one engine, from two runs of the
// loop (the difference takes each engine's start-up out).
struct EngineRate {
    bool measured = false;
    std::string note;            // why not, when not measured
    uint64_t iterations[2] = {0, 0};
    double wallSeconds[2] = {0, 0};  // best of the repeats
    double instructionsPerSecond = 0;
};

struct StoreLoopFigures {
    static constexpr unsigned kInstructionsPerIteration = 9;  // one of them a store
    EngineRate board;
    EngineRate qemu;
};

// `boardImage` and `qemuImage` are the loop's two images.
StoreLoopFigures measureStoreLoop(const std::string &boardImage, const std::string &qemuImage);

// Host instructions of boardsim (callgrind) for a run of the default inputs.
struct HostCost {
    bool measured = false;
    std::string note;
    double startupSeconds = 0.001;   // the short run: start-up and its first millisecond
    uint64_t startup = 0;
    double runSeconds = 0;
    uint64_t run = 0;                // the long run, start-up included
    double perSimulatedSecond() const { return runSeconds > 0 ? run / runSeconds : 0; }
    BoardCallCosts perCall;          // from the long run's profile
};

HostCost measureHostCost(const std::string &boardsim, const std::string &image,
                         const RunInputs &inputs, double seconds);

}  // namespace bench
