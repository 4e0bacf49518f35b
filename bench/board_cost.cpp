/*
 * Reads three per-call figures out of a callgrind profile, turning a failed lookup into a note on
 * that figure instead of an exception. The block figure needs a second step: the ROM calls' cost
 * is taken off it, and this runs only once the hook itself has been measured.
 */
#include "board_cost.h"

#include <stdexcept>

namespace bench {

namespace {

// The function's inclusive cost and calls, or a note.
PerCallCost perCall(const CallgrindProfile &profile, const char *name) {
    PerCallCost cost;
    try {
        const CallgrindFunction &function = profile.function(name);
        cost.instructions = function.inclusive;
        cost.calls = function.calls;
        if (cost.calls == 0) cost.note = std::string(name) + " was never called";
    } catch (const std::runtime_error &error) {
        cost.note = error.what();
    }
    return cost;
}

}  // namespace

BoardCallCosts boardCallCosts(const CallgrindProfile &profile) {
    BoardCallCosts costs;
    costs.romCall = perCall(profile, kRomStubFunction);
    costs.uartCharPut = perCall(profile, kUartCharPutFunction);
    costs.block = perCall(profile, kBlockHookFunction);
    if (!costs.block.measured()) return costs;
    uint64_t rom = 0;
    try {
        rom = profile.function(kRomStubFunction).inclusive;
    } catch (const std::runtime_error &error) {
        costs.block.note = std::string("no ROM calls to take off: ") + error.what();
        return costs;
    }
    // Both counts are unsigned, so taking off a larger ROM cost would wrap round to a huge figure.
    if (rom > costs.block.instructions) {
        // The measure holds while every ROM call is made from the block hook.
        costs.block.note = std::string(kRomStubFunction) + " costs more than " + kBlockHookFunction +
                           " whole: it is called from outside the block hook";
        return costs;
    }
    // With 1000 instructions in the hook and 300 in the ROM stub, 700 stay; the call count is
    // unchanged.
    costs.block.instructions -= rom;
    return costs;
}

}  // namespace bench
