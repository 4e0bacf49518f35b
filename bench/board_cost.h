// The board's own cost per translated block, per ROM call and per
// UARTCharPut, from callgrind's profile of a run of boardsim.
#pragma once

#include <cstdint>
#include <string>

#include "callgrind.h"

namespace bench {

// Host instructions over calls; `note` says why there is no figure.
struct PerCallCost {
    std::string note;
    uint64_t instructions = 0;
    uint64_t calls = 0;
    bool measured() const { return note.empty(); }
    double perCall() const { return calls > 0 ? static_cast<double>(instructions) / calls : 0; }
};

struct BoardCallCosts {
    // boardsim::Cpu::onBlock (the engine's block hook) inclusive, less the ROM
    // calls made from it (boardsim::Board::onRomStub inclusive), per call of
    // the hook: the board's own work for each translated block it runs.
    PerCallCost block;
    // boardsim::Board::onRomStub inclusive per call: one ROM operation whole.
    PerCallCost romCall;
    // The ROM's UARTCharPut (uartCharPut in sim/chip/rom.cpp) inclusive per call.
    PerCallCost uartCharPut;
};

// The functions as callgrind names them.
constexpr const char *kBlockHookFunction = "boardsim::Cpu::onBlock";
constexpr const char *kRomStubFunction = "boardsim::Board::onRomStub";
constexpr const char *kUartCharPutFunction = "boardsim::(anonymous namespace)::uartCharPut";

// A function missing from the profile, or never called, leaves its figure
// unmeasured with a note; nothing here throws.
BoardCallCosts boardCallCosts(const CallgrindProfile &profile);

}  // namespace bench
