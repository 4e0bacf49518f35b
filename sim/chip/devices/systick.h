// SysTick, the core's 24-bit down counter, in the system control space.
//
//   CTRL    0x010  ENABLE (0), INTEN (1: exception 15 on reaching 0), CLK_SRC
//                  (2: 1 the system clock, 0 PIOSC / 4), COUNT (16: set on
//                  reaching 0, cleared by reading CTRL or writing CURRENT)
//   RELOAD  0x014  24 bits: the count loaded after 0 (the period is RELOAD + 1)
//   CURRENT 0x018  the count now; any write clears it to 0 (the next tick loads RELOAD)
//
// Counting is evaluated lazily from the clock, never ticked: the count at a
// time follows from when counting started and the source clock's rate, so a
// RELOAD of 79,999 at 80 MHz reaches 0 every 1 ms of simulated time exactly.
// Reaching 0 from 1 sets COUNT and, with INTEN, pends SysTick; loading 0
// (RELOAD 0) stops the counter at 0. The chip facts give no reset value of
// CTRL: 0 here. CALIB is not declared.
#pragma once

#include <functional>

#include "chip/device.h"

namespace boardsim {

class SysTick final : public Device {
public:
    static constexpr uint32_t kCtrl = 0x010;
    static constexpr uint32_t kReload = 0x014;
    static constexpr uint32_t kCurrent = 0x018;
    static constexpr uint32_t kEnable = 1u << 0;
    static constexpr uint32_t kIntEn = 1u << 1;
    static constexpr uint32_t kClkSrc = 1u << 2;
    static constexpr uint32_t kCount = 1u << 16;
    static constexpr uint32_t kMax = 0x00FFFFFF;

    explicit SysTick(Clock &clock);

    // Called once for each time the counter reaches 0 with INTEN set.
    void setPendListener(std::function<void()> listener) { pend_ = std::move(listener); }
    // Brings the count up to now (pending SysTick for every time it reached
    // 0 with INTEN set since the last look).
    void update();
    // The time the counter next reaches 0 with INTEN set; kNever if it
    // does not (disabled, INTEN clear, counting stopped).
    Picos nextPend();
    // The source clock's rate.
    uint32_t sourceHz() const;

private:
    static const Register kRegisters[];
    void sync() override { update(); }
    void resetState() override;
    void keepState(StateArchive &state) override { state(anchor_, value_, anchorHz_, seen_); }
    uint32_t readCtrl(unsigned index, uint32_t stored);
    void writeCtrl(unsigned index, uint32_t value, uint32_t &stored);
    uint32_t readCurrent(unsigned index, uint32_t stored);
    void writeCurrent(unsigned index, uint32_t value, uint32_t &stored);
    void writeReload(unsigned index, uint32_t value, uint32_t &stored);
    // The count `ticks` after the anchor, and how many times it reached 0
    // from 1 in the ticks (0, ticks].
    uint32_t countAfter(uint64_t ticks) const;
    uint64_t zerosUpTo(uint64_t ticks) const;
    // Anchors again at the last whole tick, keeping the count (the rate or
    // the reload value changes from there).
    void reanchor();
    bool counting() const { return (reg(kCtrl) & kEnable) != 0; }
    // Ticks of the source clock from `anchor_` to `when`.
    uint64_t ticksAt(Picos when) const;
    // The time of tick `tick` after the anchor.
    Picos tickTime(uint64_t tick) const;
    // Starts counting afresh from `value` now.
    void anchor(uint32_t value);

    Clock &clock_;
    std::function<void()> pend_;
    Picos anchor_ = 0;        // when the count was `value_`
    uint32_t value_ = 0;      // the count at the anchor
    uint32_t anchorHz_ = 0;   // the source clock's rate since the anchor
    uint64_t seen_ = 0;       // ticks since the anchor already accounted for
};

}  // namespace boardsim
