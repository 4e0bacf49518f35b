/*
 * Covers the clock work that needs 128-bit arithmetic or a change of rate. Both advances carry
 * their division's remainder into the next call.
 */
#include "chip/clock.h"

namespace boardsim {

void Clock::setSystemHz(uint32_t hz) {
    if (hz != systemHz_) {
        systemHz_ = hz;
        // Both remainders are scaled by the old rate, so they mean nothing at the new one.
        remainder_ = 0;
        waitRemainder_ = 0;
        picosPerCycle_ = kPicosPerSecond % hz == 0 ? kPicosPerSecond / hz : 0;
    }
}

void Clock::advanceUneven(uint64_t count) {
    const unsigned __int128 scaled =
        static_cast<unsigned __int128>(count) * kPicosPerSecond + remainder_;
    now_ += static_cast<Picos>(scaled / systemHz_);
    remainder_ = static_cast<uint64_t>(scaled % systemHz_);
}

void Clock::advanceWide(Picos when) {
    const Picos span = when - now_;
    now_ = when;
    const unsigned __int128 wide = static_cast<unsigned __int128>(span) * systemHz_ + waitRemainder_;
    coreCycles_ += static_cast<uint64_t>(wide / kPicosPerSecond);
    waitRemainder_ = static_cast<uint64_t>(wide % kPicosPerSecond);
}

Picos Clock::cyclesAt(uint64_t count, uint32_t hz) {
    const unsigned __int128 scaled = static_cast<unsigned __int128>(count) * kPicosPerSecond;
    // Rounds up, so a duration never ends early: one cycle at 3 Hz gives 333333333334 ps.
    return static_cast<Picos>((scaled + hz - 1) / hz);
}

void Clock::reset() { *this = Clock(); }

}  // namespace boardsim
