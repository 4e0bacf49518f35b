/*
 * Simulates an ADC's sample sequencers without a timer of its own: a trigger only records a pass
 * and its start time, and update() later works out which conversions have ended by the clock's
 * current time. An ended step asks the sampler for a value and queues it in its sequencer's FIFO,
 * raising interrupt or overflow bits as needed. read(), write() and flagSetAt() call update()
 * first, so they act on the state due at that moment.
 */
#include "devices/adc.h"

namespace boardsim {

Adc::Adc(Clock &clock, Sampler sampler)
    : Device("adc0", kBase, 0x1000), clock_(clock), sampler_(std::move(sampler)) {
    resetRegisters();
}

void Adc::resetRegisters() {
    actss_ = ris_ = im_ = ostat_ = ustat_ = emux_ = 0;
    sspri_ = 0x3210;
    pc_ = 0x7;  // full rate out of reset
    cc_ = 0;
    mux_.fill(0);
    ctl_.fill(0);
    for (auto &fifo : fifo_) fifo.clear();
    pass_.fill(Pass{});
}

Picos Adc::conversionTime() const {
    // PC's rate field: 0x7 1 Msps, 0x5 500 ksps, 0x3 250 ksps, 0x1 125 ksps.
    switch (pc_ & 0xF) {
        case 0x7: return kPicosPerMicrosecond;
        case 0x5: case 0x6: return 2 * kPicosPerMicrosecond;
        case 0x3: case 0x4: return 4 * kPicosPerMicrosecond;
        default: return 8 * kPicosPerMicrosecond;
    }
}

void Adc::trigger(unsigned seq) {
    // A sequencer takes a processor trigger only while enabled and set to
    // the processor trigger source; a trigger during its own pass is dropped.
    if (!(actss_ >> seq & 1) || ((emux_ >> (4 * seq)) & 0xF) != 0 || pass_[seq].active) return;
    // The step time is fixed here, so a later write to PC changes only passes started after it.
    pass_[seq] = Pass{true, clock_.now(), conversionTime(), 0};
}

void Adc::update() {
    if (stalled_) return;
    const Picos now = clock_.now();
    for (unsigned seq = 0; seq < kSequencers; ++seq) {
        Pass &pass = pass_[seq];
        // One late call catches up on several steps: with a start at 10 µs and 1 µs steps, a call
        // at 12 µs completes steps 0 and 1.
        while (pass.active && pass.start + (pass.nextStep + 1) * pass.stepTime <= now) {
            const unsigned step = pass.nextStep;
            const Picos end = pass.start + (step + 1) * pass.stepTime;
            const uint32_t control = (ctl_[seq] >> (4 * step)) & 0xF;
            // Differential pairs are not modelled: a differential step
            // converts its channel as single-ended.
            const unsigned channel = (control & kCtlTemperature) ? kTemperatureChannel
                                                                 : (mux_[seq] >> (4 * step)) & 0xF;
            // The sampler gets the step's own end time rather than now, because update() may run
            // long after the conversion ended.
            const uint32_t result = sampler_(channel, end) & 0xFFF;
            if (fifo_[seq].size() < kFifoDepth[seq]) {
                fifo_[seq].push_back(result);
            } else {
                // A full FIFO keeps its old results and loses the new one; the pass still goes on
                // and can still raise its flag.
                ostat_ |= 1u << seq;
            }
            if (control & kCtlIe) ris_ |= 1u << seq;
            ++pass.nextStep;
            // A sequence with no END step stops after its last step.
            if ((control & kCtlEnd) || pass.nextStep == kFifoDepth[seq]) pass.active = false;
        }
    }
}

Picos Adc::flagSetAt(unsigned seq) {
    update();
    if (ris_ >> seq & 1) return clock_.now();
    const Pass &pass = pass_[seq];
    if (stalled_ || !pass.active) return kNever;
    // IE is tested before END, so a last step carrying both still counts. With a start at 10 µs, 2
    // µs steps and IE on step 1, the answer is 14 µs.
    for (unsigned step = pass.nextStep; step < kFifoDepth[seq]; ++step) {
        const uint32_t control = (ctl_[seq] >> (4 * step)) & 0xF;
        if (control & kCtlIe) return pass.start + (step + 1) * pass.stepTime;
        if (control & kCtlEnd) break;
    }
    return kNever;
}

// Reading takes the oldest result out of the FIFO; on an empty one it returns 0 and records an
// underflow.
uint32_t Adc::popFifo(unsigned seq) {
    if (fifo_[seq].empty()) {
        ustat_ |= 1u << seq;
        return 0;
    }
    const uint32_t value = fifo_[seq].front();
    fifo_[seq].pop_front();
    return value;
}

uint32_t Adc::read(uint32_t offset, unsigned) {
    update();
    if (offset >= kSsBase && offset < kSsBase + kSequencers * kSsStride) {
        const unsigned seq = (offset - kSsBase) / kSsStride;
        switch ((offset - kSsBase) % kSsStride) {
            case kSsMux: return mux_[seq];
            case kSsCtl: return ctl_[seq];
            case kSsFifo: return popFifo(seq);
            case kSsFstat: {
                uint32_t value = 0;
                if (fifo_[seq].empty()) value |= kFstatEmpty;
                if (fifo_[seq].size() >= kFifoDepth[seq]) value |= kFstatFull;
                return value;
            }
            default: return 0;
        }
    }
    switch (offset) {
        case kActss: return actss_;
        case kRis: return ris_;
        case kIm: return im_;
        case kIsc: return ris_ & im_;
        case kOstat: return ostat_;
        case kEmux: return emux_;
        case kUstat: return ustat_;
        case kSspri: return sspri_;
        case kPc: return pc_;
        case kCc: return cc_;
        default: return 0;  // registers not modelled read as zero
    }
}

void Adc::write(uint32_t offset, uint32_t value, unsigned) {
    // Steps that ended before this write must use the old MUX and CTL values. This also retires a
    // finished pass, which would otherwise still look active and make trigger() drop a new PSSI
    // request.
    update();
    if (offset >= kSsBase && offset < kSsBase + kSequencers * kSsStride) {
        const unsigned seq = (offset - kSsBase) / kSsStride;
        switch ((offset - kSsBase) % kSsStride) {
            case kSsMux: mux_[seq] = value; break;
            case kSsCtl: ctl_[seq] = value; break;
            default: break;  // FIFO and FSTAT are read-only
        }
        return;
    }
    switch (offset) {
        case kActss: actss_ = value & 0xF; break;
        case kIm: im_ = value & 0xF; break;
        // Writing ones clears flags: with 0b0101 raised, writing 0b0001 leaves 0b0100.
        case kIsc: ris_ &= ~(value & 0xF); break;
        case kOstat: ostat_ &= ~(value & 0xF); break;
        case kEmux: emux_ = value & 0xFFFF; break;
        case kUstat: ustat_ &= ~(value & 0xF); break;
        case kSspri: sspri_ = value & 0x3333; break;
        case kPssi:
            for (unsigned seq = 0; seq < kSequencers; ++seq) {
                if (value >> seq & 1) trigger(seq);
            }
            break;
        case kPc: pc_ = value & 0xF; break;
        case kCc: cc_ = value & 0x3FF; break;
        default: break;  // not modelled
    }
}

}  // namespace boardsim
