// The code a run executed, as the translated blocks the core ran and how
// many times each ran: what --coverage turns into source lines. One record
// may serve several boards in turn (a debugger's reset builds a new board),
// so their runs add up.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

namespace boardsim {

struct RanBlock {
    uint32_t address = 0;
    uint32_t size = 0;  // bytes, whole instructions
    uint64_t count = 0;
};

class CodeCoverage {
public:
    // The block of `size` bytes at `address` ran once, to its end.
    void ran(uint32_t address, uint32_t size) {
        ++counts_[static_cast<uint64_t>(address) << 32 | size];
    }
    // The last run of that block stopped before `end` (a fault, a hint the
    // core stops at): it counts as having run up to there. An `end` outside
    // the block changes nothing.
    void stoppedAt(uint32_t address, uint32_t size, uint32_t end);
    // Every block that ran, by address (then size).
    std::vector<RanBlock> blocks() const;
    bool empty() const { return counts_.empty(); }

private:
    std::unordered_map<uint64_t, uint64_t> counts_;  // address << 32 | size -> times
};

}  // namespace boardsim
