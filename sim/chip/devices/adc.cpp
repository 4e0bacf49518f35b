#include "chip/devices/adc.h"

namespace boardsim {

namespace {

// The step bits the board keeps without their effect: a differential step
// converts its channel single-ended. IM's digital-comparator bits and CC's
// divider likewise.
constexpr InertField kSsctlInert[] = {{0, 1, "D0"},  {4, 1, "D1"},  {8, 1, "D2"},
                                      {12, 1, "D3"}, {16, 1, "D4"}, {20, 1, "D5"},
                                      {24, 1, "D6"}, {28, 1, "D7"}};
constexpr InertField kImInert[] = {{16, 4, "DCONSS0-3 (digital comparators)"}};
constexpr InertField kCcInert[] = {{4, 6, "CLKDIV"}};

}  // namespace

// Every register the chip has in the block. SSMUXn and SSCTLn hold one
// 4-bit field per step the sequencer has; RIS is set by the passes and
// cleared through ISC.
const Register Adc::kRegisters[] = {
    {.offset = kActss, .name = "ACTSS", .writable = 0xF},
    {.offset = kRis, .name = "RIS", .access = Access::ReadOnly},
    {.offset = kIm, .name = "IM", .writable = 0xF000F, .inert = kImInert},
    {.offset = kIsc, .name = "ISC", .writable = 0xF, .access = Access::WriteOneClear,
     .read = readEffect<&Adc::readIsc>, .write = writeEffect<&Adc::writeIsc>},
    {.offset = kOstat, .name = "OSTAT", .writable = 0xF, .access = Access::WriteOneClear},
    {.offset = kEmux, .name = "EMUX", .writable = 0xFFFF},
    {.offset = kUstat, .name = "USTAT", .writable = 0xF, .access = Access::WriteOneClear},
    {.offset = 0x01C, .name = "TSSEL", .access = Access::NotModelled},
    {.offset = kSspri, .name = "SSPRI", .reset = 0x3210, .writable = 0x3333},
    {.offset = 0x024, .name = "SPC", .access = Access::NotModelled},
    {.offset = kPssi, .name = "PSSI", .writable = 0xF, .access = Access::WriteOnly,
     .write = writeEffect<&Adc::writePssi>},
    {.offset = 0x030, .name = "SAC", .access = Access::NotModelled},
    {.offset = 0x034, .name = "DCISC", .access = Access::NotModelled},
    {.offset = 0x038, .name = "CTL", .access = Access::NotModelled},
    {.offset = kSsBase + kSsMux, .name = "SSMUX", .count = kSequencers, .stride = kSsStride,
     .write = writeEffect<&Adc::writeSteps>},
    {.offset = kSsBase + kSsCtl, .name = "SSCTL", .count = kSequencers, .stride = kSsStride,
     .write = writeEffect<&Adc::writeSteps>, .inert = kSsctlInert},
    {.offset = kSsBase + kSsFifo, .name = "SSFIFO", .access = Access::ReadOnly,
     .count = kSequencers, .stride = kSsStride, .read = readEffect<&Adc::readFifo>},
    {.offset = kSsBase + kSsFstat, .name = "SSFSTAT", .access = Access::ReadOnly,
     .count = kSequencers, .stride = kSsStride, .read = readEffect<&Adc::readFstat>},
    {.offset = kSsBase + 0x10, .name = "SSOP", .access = Access::NotModelled,
     .count = kSequencers, .stride = kSsStride},
    {.offset = kSsBase + 0x14, .name = "SSDC", .access = Access::NotModelled,
     .count = kSequencers, .stride = kSsStride},
    {.offset = 0xD00, .name = "DCRIC", .access = Access::NotModelled},
    {.offset = 0xE00, .name = "DCCTL", .access = Access::NotModelled, .count = 8},
    {.offset = 0xE40, .name = "DCCMP", .access = Access::NotModelled, .count = 8},
    {.offset = 0xFC0, .name = "PP", .access = Access::NotModelled},
    {.offset = kPc, .name = "PC", .reset = 0x7, .writable = 0xF},  // full rate out of reset
    {.offset = kCc, .name = "CC", .writable = 0x3FF, .inert = kCcInert},
};

Adc::Adc(Clock &clock, Sampler sampler)
    : Device("adc0", kBase, 0x1000, kRegisters), clock_(clock), sampler_(std::move(sampler)) {
    listsEveryRegister();
}

void Adc::resetState() {
    for (auto &fifo : fifo_) fifo.clear();
    pass_.fill(Pass{});
    nextStepEnd_ = kNever;
}

Picos Adc::conversionTime() const {
    // PC's rate field: 0x7 1 Msps, 0x5 500 ksps, 0x3 250 ksps, 0x1 125 ksps.
    switch (reg(kPc) & 0xF) {
        case 0x7: return kPicosPerMicrosecond;
        case 0x5: case 0x6: return 2 * kPicosPerMicrosecond;
        case 0x3: case 0x4: return 4 * kPicosPerMicrosecond;
        default: return 8 * kPicosPerMicrosecond;
    }
}

void Adc::trigger(unsigned seq) {
    // A sequencer takes a processor trigger only while enabled and set to
    // the processor trigger source; a trigger during its own pass is dropped.
    if (!(reg(kActss) >> seq & 1) || ((reg(kEmux) >> (4 * seq)) & 0xF) != 0 || pass_[seq].active) {
        return;
    }
    pass_[seq] = Pass{true, clock_.now(), conversionTime(), 0};
    nextStepEnd_ = std::min(nextStepEnd_, pass_[seq].endOf(0));
}

void Adc::finishSteps() {
    const Picos now = clock_.now();
    nextStepEnd_ = kNever;
    for (unsigned seq = 0; seq < kSequencers; ++seq) {
        Pass &pass = pass_[seq];
        while (pass.active && pass.endOf(pass.nextStep) <= now) {
            const unsigned step = pass.nextStep;
            const Picos end = pass.endOf(step);
            const uint32_t control = (reg(sequencer(kSsCtl, seq)) >> (4 * step)) & 0xF;
            // Differential pairs are not modelled: a differential step
            // converts its channel as single-ended.
            const unsigned channel = (control & kCtlTemperature) ? kTemperatureChannel
                                                                 : (reg(sequencer(kSsMux, seq)) >> (4 * step)) & 0xF;
            const uint32_t result = sampler_(channel, end) & 0xFFF;
            if (fifo_[seq].size() < kFifoDepth[seq]) {
                fifo_[seq].push_back(result);
            } else {
                reg(kOstat) |= 1u << seq;
            }
            if (control & kCtlIe) reg(kRis) |= 1u << seq;
            ++pass.nextStep;
            // A sequence with no END step stops after its last step.
            if ((control & kCtlEnd) || pass.nextStep == kFifoDepth[seq]) pass.active = false;
        }
        if (pass.active) nextStepEnd_ = std::min(nextStepEnd_, pass.endOf(pass.nextStep));
    }
}

Picos Adc::flagSetAt(unsigned seq) {
    update();
    if (reg(kRis) >> seq & 1) return clock_.now();
    const Pass &pass = pass_[seq];
    if (stalled_ || !pass.active) return kNever;
    for (unsigned step = pass.nextStep; step < kFifoDepth[seq]; ++step) {
        const uint32_t control = (reg(sequencer(kSsCtl, seq)) >> (4 * step)) & 0xF;
        if (control & kCtlIe) return pass.endOf(step);
        if (control & kCtlEnd) break;
    }
    return kNever;
}

bool Adc::interruptAsserted(unsigned index) {
    update();
    return index < kSequencers && ((reg(kRis) & reg(kIm)) >> index & 1);
}

Picos Adc::nextInterruptChange() {
    // An unmasked output that is not asserted yet is asserted when the pass
    // in progress reaches its IE step; one asserted stays so until ISC is
    // written.
    Picos next = kNever;
    for (unsigned seq = 0; seq < kSequencers; ++seq) {
        if (!(reg(kIm) >> seq & 1) || (reg(kRis) >> seq & 1)) continue;
        next = std::min(next, flagSetAt(seq));
    }
    return next;
}

uint32_t Adc::popFifo(unsigned seq) {
    if (fifo_[seq].empty()) {
        reg(kUstat) |= 1u << seq;
        return 0;
    }
    const uint32_t value = fifo_[seq].front();
    fifo_[seq].pop_front();
    return value;
}

uint32_t Adc::readIsc(unsigned, uint32_t) { return reg(kRis) & reg(kIm); }

void Adc::writeIsc(unsigned, uint32_t value, uint32_t &) { reg(kRis) &= ~value; }

void Adc::writePssi(unsigned, uint32_t value, uint32_t &) {
    for (unsigned seq = 0; seq < kSequencers; ++seq) {
        if (value >> seq & 1) trigger(seq);
    }
}

void Adc::writeSteps(unsigned seq, uint32_t value, uint32_t &stored) { stored = value & stepMask(seq); }

uint32_t Adc::readFifo(unsigned seq, uint32_t) { return popFifo(seq); }

uint32_t Adc::readFstat(unsigned seq, uint32_t) {
    uint32_t value = 0;
    if (fifo_[seq].empty()) value |= kFstatEmpty;
    if (fifo_[seq].size() >= kFifoDepth[seq]) value |= kFstatFull;
    return value;
}

}  // namespace boardsim
