#include "devices/uart.h"

#include <cmath>
#include <string>

namespace boardsim {

Uart::Uart(unsigned index, Clock &clock)
    : Device("uart" + std::to_string(index), kBase0 + 0x1000 * index, 0x1000),
      index_(index),
      clock_(clock) {
    resetRegisters();
}

void Uart::resetRegisters() {
    ibrd_ = fbrd_ = lcrh_ = cc_ = 0;
    ctl_ = kCtlTxe | kCtlRxe;  // the chip's reset value: TXE and RXE set, UART off
    fifo_.clear();
    shifting_ = false;
    characterTimeValid_ = false;
}

uint32_t Uart::clockHz() const { return cc_ == kCcPiosc ? kPioscHz : clock_.systemHz(); }

unsigned Uart::frameBits() const {
    const unsigned dataBits = 5 + ((lcrh_ >> 5) & 3);
    return 1 + dataBits + ((lcrh_ & kLcrhPen) ? 1 : 0) + ((lcrh_ & kLcrhStp2) ? 2 : 1);
}

double Uart::baud() const {
    const double divisor = ibrd_ + fbrd_ / 64.0;
    if (divisor == 0) return 0;
    return clockHz() / (((ctl_ & kCtlHse) ? 8.0 : 16.0) * divisor);
}

Picos Uart::characterTime() const {
    if (!characterTimeValid_ || characterTimeHz_ != clockHz()) {
        characterTime_ = computeCharacterTime();
        characterTimeHz_ = clockHz();
        characterTimeValid_ = true;
    }
    return characterTime_;
}

Picos Uart::computeCharacterTime() const {
    // One bit lasts (IBRD + FBRD/64) periods of the baud clock, which is the
    // UART clock divided by 16 (8 with HSE): 64·IBRD + FBRD in 1/64 units.
    const uint64_t sixtyFourths = 64ULL * ibrd_ + fbrd_;
    if (sixtyFourths == 0) return kNever;
    const uint64_t perBit = (ctl_ & kCtlHse) ? 8 : 16;
    const unsigned __int128 picos = static_cast<unsigned __int128>(kPicosPerSecond) *
                                    sixtyFourths * perBit * frameBits();
    const unsigned __int128 denominator = static_cast<unsigned __int128>(64) * clockHz();
    return static_cast<Picos>((picos + denominator / 2) / denominator);
}

bool Uart::transmitting() const {
    return (ctl_ & kCtlUarten) && (ctl_ & kCtlTxe) && characterTime() != kNever;
}

void Uart::startNext(Picos when) {
    if (shifting_ || fifo_.empty() || !transmitting()) return;
    shiftByte_ = fifo_.front();
    fifo_.pop_front();
    shifting_ = true;
    shiftEnd_ = when + characterTime();
}

void Uart::update() {
    const Picos now = clock_.now();
    while (shifting_ && shiftEnd_ <= now) {
        shifting_ = false;
        const Picos end = shiftEnd_;
        if (sink_) sink_(shiftByte_, end);
        startNext(end);
    }
    startNext(now);
}

bool Uart::txFull() {
    update();
    return fifo_.size() >= depth();
}

Picos Uart::txSpaceAt() {
    update();
    if (fifo_.size() < depth()) return clock_.now();
    // Full: room appears when the shift register takes the next character,
    // which is when the one it holds has gone out.
    return (shifting_ && transmitting()) ? shiftEnd_ : kNever;
}

Picos Uart::idleAt() {
    update();
    if (!shifting_ && fifo_.empty()) return clock_.now();
    if (!transmitting()) return kNever;
    return (shifting_ ? shiftEnd_ : clock_.now()) + fifo_.size() * characterTime();
}

void Uart::transmit(uint8_t byte) {
    update();
    if (fifo_.size() >= depth()) return;  // the chip drops a write to a full FIFO
    fifo_.push_back(byte);
    startNext(clock_.now());
}

uint32_t Uart::read(uint32_t offset, unsigned) {
    update();
    switch (offset) {
        case kDr: return 0;  // nothing is ever received
        case kFr: {
            uint32_t value = kFrRxfe;
            if (fifo_.size() >= depth()) value |= kFrTxff;
            if (fifo_.empty()) value |= kFrTxfe;
            if (shifting_ || !fifo_.empty()) value |= kFrBusy;
            return value;
        }
        case kIbrd: return ibrd_;
        case kFbrd: return fbrd_;
        case kLcrh: return lcrh_;
        case kCtl: return ctl_;
        case kCc: return cc_;
        default: return 0;  // registers not modelled read as zero
    }
}

void Uart::write(uint32_t offset, uint32_t value, unsigned) {
    update();
    characterTimeValid_ = false;
    switch (offset) {
        case kDr: transmit(static_cast<uint8_t>(value)); break;
        case kIbrd: ibrd_ = value & 0xFFFF; break;
        case kFbrd: fbrd_ = value & 0x3F; break;
        case kLcrh:
            // Turning the FIFOs off leaves room for one character only;
            // characters already queued stay and drain.
            lcrh_ = value & 0xFF;
            break;
        case kCtl: ctl_ = value & 0xFFFF; break;
        case kCc: cc_ = value & 0xF; break;
        default: break;  // not modelled
    }
    startNext(clock_.now());
}

}  // namespace boardsim
