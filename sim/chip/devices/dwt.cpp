/*
 * Derives CYCCNT from the clock's 64-bit cycle total: CTRL writes, trace-enable changes and reads
 * first call settle(), so each stretch is counted under the enables that held during it.
 */
#include "chip/devices/dwt.h"

namespace boardsim {

// CTRL: CYCCNTENA, POSTPRESET, POSTINIT, CYCTAP, SYNCTAP, PCSAMPLENA and
// the event enables are written; NUMCOMP and the NO* bits are fixed.
const Register Dwt::kRegisters[] = {
    {.offset = kCtrl, .name = "CTRL", .reset = kCtrlReset, .writable = 0x007F1FFF,
     .write = writeEffect<&Dwt::writeCtrl>},
    {.offset = kCyccnt, .name = "CYCCNT", .read = readEffect<&Dwt::readCyccnt>,
     .write = writeEffect<&Dwt::writeCyccnt>},
};

Dwt::Dwt(const Clock &clock) : Device("dwt", kBase, 0x1000, kRegisters), clock_(clock) {}

void Dwt::resetState() {
    traceEnabled_ = false;
    warnedDisabled_ = false;
    since_ = clock_.coreCycles();
}

void Dwt::settle() {
    const uint64_t now = clock_.coreCycles();
    // The subtraction is 64-bit and the cast wraps the sum: 0xFFFFFFF0 plus 0x20 cycles gives
    // 0x10.
    if (counting()) reg(kCyccnt) = static_cast<uint32_t>(reg(kCyccnt) + (now - since_));
    // Moves on even while stopped, so cycles spent disabled are not added once counting resumes.
    since_ = now;
}

void Dwt::setTraceEnabled(bool on) {
    if (on == traceEnabled_) return;
    settle();
    traceEnabled_ = on;
}

uint32_t Dwt::cycleCount() {
    settle();
    return reg(kCyccnt);
}

void Dwt::writeCtrl(unsigned, uint32_t value, uint32_t &stored) {
    settle();
    stored = value;
    if ((value & kCyccntEna) && !traceEnabled_ && !warnedDisabled_) {
        warnedDisabled_ = true;
        warn("dwt: CYCCNTENA set while DEMCR.TRCENA (bit 24 of 0xE000EDFC) is clear: the cycle "
             "counter does not count until TRCENA is set");
    }
}

uint32_t Dwt::readCyccnt(unsigned, uint32_t) { return cycleCount(); }

// Needs no settle(): the old count is replaced, and the new one holds from this cycle.
void Dwt::writeCyccnt(unsigned, uint32_t value, uint32_t &stored) {
    stored = value;
    since_ = clock_.coreCycles();
}

}  // namespace boardsim
