/*
 * Moves a run that stopped partway to a shorter block with the same start, and lists the counted
 * blocks in address order.
 */
#include "board/coverage.h"

#include <algorithm>

namespace boardsim {

void CodeCoverage::stoppedAt(uint32_t address, uint32_t size, uint32_t end) {
    if (end <= address || end - address >= size) return;
    const auto found = counts_.find(static_cast<uint64_t>(address) << 32 | size);
    if (found == counts_.end()) return;
    // A block of 8 bytes at 0x100 stopped at 0x104 loses one run and (0x100, 4) gains it; a count
    // of zero would still be listed by blocks().
    if (--found->second == 0) counts_.erase(found);
    ran(address, end - address);
}

std::vector<RanBlock> CodeCoverage::blocks() const {
    std::vector<RanBlock> out;
    out.reserve(counts_.size());
    for (const auto &[key, count] : counts_) {
        out.push_back({static_cast<uint32_t>(key >> 32), static_cast<uint32_t>(key), count});
    }
    std::sort(out.begin(), out.end(), [](const RanBlock &a, const RanBlock &b) {
        return a.address != b.address ? a.address < b.address : a.size < b.size;
    });
    return out;
}

}  // namespace boardsim
