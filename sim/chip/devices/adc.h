// ADC0 (0x40038000): four sample sequencers with their step registers and
// result FIFOs, processor trigger, raw interrupt flags, overflow/underflow
// status, and the sample-rate and clock registers.
//
// A triggered pass converts the sequencer's steps in order until the step
// marked END, one conversion time per step; each result enters the FIFO when
// its conversion ends, and a step marked IE raises the sequencer's RIS bit
// then. A result that finds the FIFO full is dropped and sets the
// sequencer's OSTAT bit; a read of an empty FIFO sets its USTAT bit. Each
// sequencer drives an interrupt output, asserted while its RIS and IM bits
// are both set. Conversions are evaluated lazily from the clock, never
// ticked.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>

#include "chip/clock.h"
#include "chip/device.h"
#include "chip/fifo.h"

namespace boardsim {

class Adc final : public Device {
public:
    static constexpr uint32_t kBase = 0x40038000;
    static constexpr uint32_t kActss = 0x000;
    static constexpr uint32_t kRis = 0x004;
    static constexpr uint32_t kIm = 0x008;
    static constexpr uint32_t kIsc = 0x00C;
    static constexpr uint32_t kOstat = 0x010;
    static constexpr uint32_t kEmux = 0x014;
    static constexpr uint32_t kUstat = 0x018;
    static constexpr uint32_t kSspri = 0x020;
    static constexpr uint32_t kPssi = 0x028;
    static constexpr uint32_t kSsBase = 0x040;  // + 0x20 per sequencer
    static constexpr uint32_t kSsStride = 0x20;
    static constexpr uint32_t kSsMux = 0x0;
    static constexpr uint32_t kSsCtl = 0x4;
    static constexpr uint32_t kSsFifo = 0x8;
    static constexpr uint32_t kSsFstat = 0xC;
    static constexpr uint32_t kPc = 0xFC4;
    static constexpr uint32_t kCc = 0xFC8;

    static constexpr uint32_t kCtlDifferential = 1u << 0;
    static constexpr uint32_t kCtlEnd = 1u << 1;
    static constexpr uint32_t kCtlIe = 1u << 2;
    static constexpr uint32_t kCtlTemperature = 1u << 3;
    static constexpr uint32_t kFstatEmpty = 1u << 8;
    static constexpr uint32_t kFstatFull = 1u << 12;

    static constexpr unsigned kSequencers = 4;
    static constexpr std::array<unsigned, kSequencers> kFifoDepth = {8, 4, 4, 1};
    // Channel number the sampler gets for a temperature-sensor step.
    static constexpr unsigned kTemperatureChannel = 0xFF;

    // The 12-bit result of converting `channel` at time `when`.
    using Sampler = std::function<uint32_t(unsigned channel, Picos when)>;

    Adc(Clock &clock, Sampler sampler);

    // Fault injection: triggered passes never finish.
    void setStalled(bool stalled) { stalled_ = stalled; }
    bool stalled() const { return stalled_; }

    // Time of one conversion at the rate PC selects (1 µs at 1 Msps).
    Picos conversionTime() const;
    // When sequencer `seq`'s raw flag will be set by the pass in progress:
    // now or earlier if it is set, kNever if nothing will set it.
    Picos flagSetAt(unsigned seq);

    // Brings conversions up to the current time (in line up to the end of
    // the next step: nearly every access comes before it).
    void update() {
        if (!stalled_ && clock_.now() >= nextStepEnd_) finishSteps();
    }

    // One interrupt output per sequencer: RIS AND IM.
    unsigned interruptOutputs() const override { return kSequencers; }
    bool interruptAsserted(unsigned index) override;
    Picos nextInterruptChange() override;
    bool outputsMasked() const override { return (reg(kIm) & ((1u << kSequencers) - 1)) == 0; }

    static const Register kRegisters[];

protected:
    void sync() override { update(); }
    void resetState() override;
    void keepState(StateArchive &state) override { state(stalled_, fifo_, pass_, nextStepEnd_); }

private:
    struct Pass {
        bool active = false;
        Picos start = 0;
        Picos stepTime = 0;
        unsigned nextStep = 0;
        // When step `step` of the pass ends (its conversion is done).
        Picos endOf(unsigned step) const { return start + (step + 1) * stepTime; }
    };
    void trigger(unsigned seq);
    void finishSteps();  // update's part once a step has ended
    uint32_t popFifo(unsigned seq);
    static uint32_t sequencer(uint32_t reg, unsigned seq) { return kSsBase + kSsStride * seq + reg; }
    // The step fields sequencer `seq` has (its FIFO depth, 4 bits each).
    static uint32_t stepMask(unsigned seq) {
        return static_cast<uint32_t>((uint64_t{1} << (4 * kFifoDepth[seq])) - 1);
    }

    uint32_t readIsc(unsigned, uint32_t stored);
    void writeIsc(unsigned, uint32_t value, uint32_t &stored);
    void writePssi(unsigned, uint32_t value, uint32_t &stored);
    void writeSteps(unsigned seq, uint32_t value, uint32_t &stored);
    uint32_t readFifo(unsigned seq, uint32_t stored);
    uint32_t readFstat(unsigned seq, uint32_t stored);

    Clock &clock_;
    Sampler sampler_;
    bool stalled_ = false;
    static constexpr unsigned kDeepestFifo = 8;
    static_assert(*std::max_element(kFifoDepth.begin(), kFifoDepth.end()) == kDeepestFifo);
    std::array<Fifo<uint32_t, kDeepestFifo>, kSequencers> fifo_;  // each as deep as kFifoDepth says
    std::array<Pass, kSequencers> pass_{};
    // When the first step of any pass in progress ends (kNever: none runs):
    // until then update() has nothing to do, as on most accesses.
    Picos nextStepEnd_ = kNever;
};

}  // namespace boardsim
