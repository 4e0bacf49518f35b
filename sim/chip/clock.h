// Simulated time.
//
// Time is kept in picoseconds. Executed guest instructions advance it at the
// current system clock (one cycle per instruction; the core's real cycle
// counts are not modelled); waits advance it straight to the moment they end.
// Devices read the time from here and keep their own deadlines (ready delays,
// conversion ends, character completions), so nothing ticks per cycle.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>

namespace boardsim {

using Picos = uint64_t;

constexpr Picos kPicosPerSecond = 1'000'000'000'000ULL;
constexpr Picos kPicosPerMicrosecond = 1'000'000ULL;
constexpr Picos kNever = std::numeric_limits<Picos>::max();

constexpr uint32_t kPioscHz = 16'000'000;

// a + b, held at kNever rather than wrapping: a deadline that far away
// never comes.
constexpr Picos addTime(Picos a, Picos b) { return a > kNever - b ? kNever : a + b; }

inline double toSeconds(Picos picos) { return static_cast<double>(picos) / kPicosPerSecond; }

class Clock {
public:
    Picos now() const { return now_; }
    uint32_t systemHz() const { return systemHz_; }
    uint64_t cycles() const { return cycles_; }
    // Cycles of the core clock since reset, waits included: what the core's
    // cycle counter counts (cycles() is the instructions' alone).
    uint64_t coreCycles() const { return coreCycles_; }

    void setSystemHz(uint32_t hz);

    // Runs the core for this many cycles at the current system clock (once
    // a block: inline for a clock that divides 1e12 evenly).
    void advanceCycles(uint64_t count) {
        cycles_ += count;
        coreCycles_ += count;
        if (picosPerCycle_) {
            now_ += count * picosPerCycle_;
            return;
        }
        advanceUneven(count);
    }
    // advanceCycles(count) when those cycles end before `limit` at a clock
    // that divides 1e12 evenly (the block path's case); false, with time
    // left as it is, otherwise.
    bool advanceCyclesBefore(uint64_t count, Picos limit) {
        const Picos end = now_ + count * picosPerCycle_;
        if (picosPerCycle_ == 0 || end >= limit) return false;
        cycles_ += count;
        coreCycles_ += count;
        now_ = end;
        return true;
    }
    // Of the next `count` cycles (the i-th starting where advanceCycles(i)
    // would leave the time), how many start before `when`.
    uint64_t cyclesStartingBefore(Picos when, uint64_t count) const {
        if (when <= now_) return 0;
        const Picos span = when - now_;
        if (picosPerCycle_) return std::min(count, (span - 1) / picosPerCycle_ + 1);
        // Cycle i starts at now + floor((i·1e12 + remainder) / hz): before
        // `when` while i·1e12 + remainder < span·hz.
        const unsigned __int128 bound = static_cast<unsigned __int128>(span) * systemHz_ - remainder_;
        const unsigned __int128 before = (bound - 1) / kPicosPerSecond + 1;
        return before < count ? static_cast<uint64_t>(before) : count;
    }
    // Moves time forward to `when` (never backwards). The core clock runs
    // on through a wait at its rate. picoseconds·hz fits in 64 bits for any
    // wait up to about 0.2 s at 80 MHz (every wait for a character: in line),
    // where dividing by the constant is a multiplication; a longer one takes
    // 128 bits.
    void advanceTo(Picos when) {
        if (when <= now_) return;
        uint64_t scaled = 0;
        if (__builtin_mul_overflow(when - now_, uint64_t{systemHz_}, &scaled) ||
            __builtin_add_overflow(scaled, waitRemainder_, &scaled)) {
            advanceWide(when);
            return;
        }
        now_ = when;
        coreCycles_ += scaled / kPicosPerSecond;
        waitRemainder_ = scaled % kPicosPerSecond;
    }

    // Duration of `count` cycles of a clock running at `hz`.
    static Picos cyclesAt(uint64_t count, uint32_t hz);
    Picos cyclesToPicos(uint64_t count) const {
        return picosPerCycle_ ? count * picosPerCycle_ : cyclesAt(count, systemHz_);
    }

    void reset();

private:
    void advanceWide(Picos when);

    void advanceUneven(uint64_t count);

    Picos now_ = 0;
    uint64_t cycles_ = 0;
    uint64_t coreCycles_ = 0;
    // Of waits, picoseconds·hz not yet a whole core cycle (below 1e12).
    uint64_t waitRemainder_ = 0;
    uint32_t systemHz_ = kPioscHz;
    // Remainder of picoseconds·hz not yet turned into whole picoseconds, so
    // clocks that don't divide 1e12 evenly don't drift.
    uint64_t remainder_ = 0;
    // Picoseconds per cycle when the clock divides 1e12 evenly (it does
    // for 16 and 80 MHz); 0 otherwise.
    uint64_t picosPerCycle_ = kPicosPerSecond / kPioscHz;
};

}  // namespace boardsim
