#include "board/coverage.h"

#include <algorithm>

namespace boardsim {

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
