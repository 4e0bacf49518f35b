/*
 * Models a down-counter without stepping it: the count is computed from the time elapsed since an
 * anchor, which holds a time, the count at that time and the tick rate. A change of rate or reload
 * value while counting moves the anchor, so past ticks keep their old terms. update() accounts for
 * the ticks up to now, sets COUNT and pends the interrupt; nextPend() gives the time of the next
 * one.
 */
#include "chip/devices/systick.h"

namespace boardsim {

namespace {

constexpr uint32_t kPioscDivider = 4;

}  // namespace

const Register SysTick::kRegisters[] = {
    {.offset = kCtrl, .name = "STCTRL", .writable = kEnable | kIntEn | kClkSrc,
     .read = readEffect<&SysTick::readCtrl>, .write = writeEffect<&SysTick::writeCtrl>},
    {.offset = kReload, .name = "STRELOAD", .writable = kMax, .write = writeEffect<&SysTick::writeReload>},
    {.offset = kCurrent, .name = "STCURRENT", .writable = kMax, .read = readEffect<&SysTick::readCurrent>,
     .write = writeEffect<&SysTick::writeCurrent>},
};

SysTick::SysTick(Clock &clock) : Device("systick", 0xE000E000, 0x1000, kRegisters), clock_(clock) {}

void SysTick::resetState() {
    anchor_ = clock_.now();
    value_ = 0;
    anchorHz_ = sourceHz();
    seen_ = 0;
}

uint32_t SysTick::sourceHz() const {
    return (reg(kCtrl) & kClkSrc) ? clock_.systemHz() : kPioscHz / kPioscDivider;
}

uint64_t SysTick::ticksAt(Picos when) const {
    if (when <= anchor_) return 0;
    // 64 bits would overflow: one second at 80 MHz is 1e12 * 8e7 = 8e19, above 1.8e19.
    const unsigned __int128 product = static_cast<unsigned __int128>(when - anchor_) * anchorHz_;
    return static_cast<uint64_t>(product / kPicosPerSecond);
}

Picos SysTick::tickTime(uint64_t tick) const {
    const unsigned __int128 product = static_cast<unsigned __int128>(tick) * kPicosPerSecond;
    // Rounded up because ticksAt() rounds down: an earlier time would count one tick too few.
    const unsigned __int128 picos = (product + anchorHz_ - 1) / anchorHz_;
    const unsigned __int128 when = anchor_ + picos;
    return when >= kNever ? kNever : static_cast<Picos>(when);
}

uint32_t SysTick::countAfter(uint64_t ticks) const {
    const uint32_t reload = reg(kReload);
    if (value_ > 0 && ticks < value_) return static_cast<uint32_t>(value_ - ticks);
    const uint64_t since = ticks - value_;  // ticks since the count was last 0
    if (since == 0 || reload == 0) return 0;
    // With value_ 0 and reload 4, tick 1 loads 4, tick 5 reaches 0 and tick 6 loads 4 again.
    return static_cast<uint32_t>(reload - (since - 1) % (uint64_t{reload} + 1));
}

uint64_t SysTick::zerosUpTo(uint64_t ticks) const {
    const uint64_t period = uint64_t{reg(kReload)} + 1;
    if (value_ > 0) {
        if (ticks < value_) return 0;
        // With value_ 3 and reload 4, zeros fall at ticks 3 and 8, so 8 ticks give 1 + 5 / 5 = 2.
        // With reload 0 the count stays at 0.
        return 1 + (period > 1 ? (ticks - value_) / period : 0);
    }
    return period > 1 ? ticks / period : 0;
}

void SysTick::anchor(uint32_t value) {
    anchor_ = clock_.now();
    value_ = value;
    anchorHz_ = sourceHz();
    seen_ = 0;
}

void SysTick::reanchor() {
    const uint64_t ticks = ticksAt(clock_.now());
    const uint32_t value = countAfter(ticks);
    // Needs the old anchor_ and anchorHz_, so it comes before the new rate; the elapsed part of a
    // tick is kept.
    anchor_ = tickTime(ticks);
    value_ = value;
    seen_ = 0;
    anchorHz_ = sourceHz();
}

void SysTick::update() {
    if (!counting()) return;
    const uint64_t ticks = ticksAt(clock_.now());
    if (ticks != seen_) {
        const uint64_t zeros = zerosUpTo(ticks) - zerosUpTo(seen_);
        seen_ = ticks;
        if (zeros != 0) {
            reg(kCtrl) |= kCount;
            if ((reg(kCtrl) & kIntEn) && pend_) pend_();
        }
    }
    // The system clock changed since the anchor: the ticks so far at the
    // old rate, the new rate from the last of them.
    if (sourceHz() != anchorHz_) reanchor();
}

Picos SysTick::nextPend() {
    update();
    if (!counting() || !(reg(kCtrl) & kIntEn)) return kNever;
    const uint32_t reload = reg(kReload);
    const uint64_t period = uint64_t{reload} + 1;
    uint64_t next = 0;
    if (value_ > 0 && seen_ < value_) {
        next = value_;
    } else if (reload == 0) {
        return kNever;
    } else {
        const uint64_t base = value_;
        // The first zero strictly after seen_: with value_ 3, reload 4 and seen_ 3, 3 + (0 / 5 +
        // 1) * 5 = 8.
        next = base + ((seen_ - base) / period + 1) * period;
    }
    return tickTime(next);
}

uint32_t SysTick::readCtrl(unsigned, uint32_t stored) {
    // Reading clears COUNT.
    reg(kCtrl) &= ~kCount;
    return stored;
}

void SysTick::writeCtrl(unsigned, uint32_t value, uint32_t &stored) {
    const bool wasCounting = counting();
    const uint32_t before = stored;
    if (wasCounting) {
        // Frozen, or going on at another rate, from the last whole tick.
        reanchor();
    }
    stored = value;
    if (!wasCounting && counting()) anchor(value_);
    // reanchor() ran before the new value was stored, so it still took the old source.
    if ((before ^ value) & kClkSrc) anchorHz_ = sourceHz();
}

uint32_t SysTick::readCurrent(unsigned, uint32_t) {
    // The count as of the last update(), which set seen_.
    return counting() ? countAfter(seen_) : value_;
}

void SysTick::writeCurrent(unsigned, uint32_t, uint32_t &stored) {
    stored = 0;
    reg(kCtrl) &= ~kCount;
    anchor(0);
}

void SysTick::writeReload(unsigned, uint32_t value, uint32_t &stored) {
    // The count goes on; the new value is loaded the next time it reaches 0.
    if (counting()) reanchor();
    stored = value;
}

}  // namespace boardsim
