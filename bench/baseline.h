// The product image's figures before the layout, start-up and footprint work
// (commit e0c8031: ROM wrappers, no LTO, the formatter dividing twice per
// digit), as `make bench` measured them on 2026-12-24. The table prints them
// beside today's, so what each change bought stays in view.
#pragma once

#include <cstdint>

#include "footprint.h"

namespace bench {

inline constexpr const char *kBaselineLabel = "before";

// Vector table, code and constants, initialised data, zeroed data, stack and
// heap reserved.
inline const Footprint kBaselineFootprint{620, 1356, 0, 4, 256, 0};
inline constexpr uint32_t kBaselineStackHighWaterBytes = 144;
// Per input pair, in the order of the table: 0/0, 291/2748, 4095/4095.
inline constexpr uint64_t kBaselineInstructionsPerPass[] = {595, 730, 757};
inline constexpr uint64_t kBaselineRomCallsPerPass[] = {23, 28, 29};
inline constexpr double kBaselineBusyFraction = 0.00886;
inline constexpr double kBaselineUtilisation = 0.99999;

}  // namespace bench
