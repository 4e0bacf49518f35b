// System control (0x400FE000): clock configuration, and per peripheral
// family the present, clock-gating and ready registers.
#pragma once

#include <array>
#include <cstdint>
#include <functional>

#include "chip/clock.h"
#include "chip/device.h"

namespace boardsim {

// The peripheral families the board models, by their register offset nn in
// PP (0x300 + nn), RCGC (0x600 + nn) and PR (0xA00 + nn).
enum class Family : uint32_t { Gpio = 0x08, Uart = 0x18, Adc = 0x38 };

// A peripheral identifier 0xF000nnii: family offset nn, instance bit ii.
struct PeripheralId {
    uint32_t familyOffset;
    uint32_t instance;
    static bool decode(uint32_t id, PeripheralId &out);
};

class SysCtl final : public Device {
public:
    static constexpr uint32_t kBase = 0x400FE000;
    static constexpr uint32_t kRis = 0x050;
    static constexpr uint32_t kRcc = 0x060;
    static constexpr uint32_t kRcc2 = 0x070;
    static constexpr uint32_t kPp = 0x300;
    static constexpr uint32_t kRcgc = 0x600;
    static constexpr uint32_t kPr = 0xA00;
    static constexpr uint32_t kRisPllLock = 1u << 6;
    // Reset values of the chip's RCC and RCC2: PLL bypassed, running from
    // the precision internal oscillator.
    static constexpr uint32_t kRccReset = 0x078E3AD1;
    static constexpr uint32_t kRcc2Reset = 0x07C06810;
    static constexpr uint64_t kDefaultReadyDelayCycles = 4;

    // Called when a peripheral's clock gate opens or closes.
    using GateListener = std::function<void(uint32_t familyOffset, uint32_t instance, bool on)>;

    explicit SysCtl(Clock &clock);

    void setGateListener(GateListener listener) { gateListener_ = std::move(listener); }
    void setReadyDelayCycles(uint64_t cycles) { readyDelayCycles_ = cycles; }
    // Marks an instance as present on the chip (its PP bit).
    void setPresent(uint32_t familyOffset, uint32_t instance, bool present);

    bool present(uint32_t familyOffset, uint32_t instance) const;
    bool clockOn(uint32_t familyOffset, uint32_t instance) const;
    bool ready(uint32_t familyOffset, uint32_t instance) const;
    // When the instance becomes ready: now or earlier if it is, kNever if
    // it never will (clock off or not present). kNever in the table for
    // every instance absent or with its gate off (writeGates and setPresent
    // keep it so); in line, as every ROM call asks.
    Picos readyAt(uint32_t familyOffset, uint32_t instance) const {
        if (familyOffset / 4 >= kFamilySlots || instance >= kInstances) return kNever;
        return readyAt_[familyOffset / 4][instance];
    }

    // The system clock the RCC/RCC2 registers select.
    static uint32_t systemHzFor(uint32_t rcc, uint32_t rcc2);
    // The RCC/RCC2 values a clock configuration word asks for.
    static void configWordToRegisters(uint32_t config, uint32_t &rcc, uint32_t &rcc2);

    static constexpr unsigned kFamilySlots = 0x40 / 4;  // word offsets 0x00..0x3C
    static const Register kRegisters[];

protected:
    void resetState() override;
    void keepState(StateArchive &state) override { state(readyDelayCycles_, present_, readyAt_); }

private:
    static constexpr unsigned kInstances = 32;

    void applyClock();
    void writeClock(unsigned, uint32_t value, uint32_t &stored);
    void writeGates(unsigned slot, uint32_t value, uint32_t &stored);
    uint32_t readReady(unsigned slot, uint32_t stored);
    uint32_t readPresent(unsigned slot, uint32_t) { return present_[slot]; }

    Clock &clock_;
    GateListener gateListener_;
    uint64_t readyDelayCycles_ = kDefaultReadyDelayCycles;
    // Which instances the chip has: how it was made, so a reset keeps it.
    std::array<uint32_t, kFamilySlots> present_{};
    std::array<std::array<Picos, kInstances>, kFamilySlots> readyAt_{};
};

}  // namespace boardsim
