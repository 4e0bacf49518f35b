// The board fuzzer's input and its run, shared by the fuzzer (fuzz_board.cpp)
// and the check that the CPU engine an input runs on changes nothing of its
// run (fuzz_board_reuse.cpp).
//
// Input: one byte of board options (bits: 0 conversions stall, 1 no UART0,
// 2 no ADC0, 3-4 peripheral ready delay, 5 conversion noise, 6 start in
// SRAM), then the code. The product image's own flash from 0x26c on is a
// valid input, so its code is a seed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "board/board.h"

namespace fuzzboard {

constexpr uint32_t kMaxCode = 16 * 1024;
// Each run is short (250 us of simulated time, 100 us of hang timeout): long
// enough for set-up, ROM calls, faults and endless waits, short enough that
// the fuzzer tries thousands of guests a second.
constexpr boardsim::Picos kDuration = 250 * boardsim::kPicosPerMicrosecond;
constexpr boardsim::Picos kHangTimeout = 100 * boardsim::kPicosPerMicrosecond;

// What one input's run gave.
struct Outcome {
    boardsim::RunResult result;
    boardsim::Stats stats;
    std::string serial;  // UART0's bytes
};

// The CPU engine affinity (BoardOptions::engineAffinity) for an input's code:
// each of a few engines runs the inputs most like the last one it ran.
uint64_t EngineFor(const uint8_t *code, size_t size);

// Runs one input (the options byte, then 0 to kMaxCode bytes of code) on a
// new board, its core on an engine of `affinity` (0: any).
Outcome RunInput(const uint8_t *data, size_t size, uint64_t affinity);

}  // namespace fuzzboard
