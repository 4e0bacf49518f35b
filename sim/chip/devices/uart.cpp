#include "chip/devices/uart.h"

#include <string>

namespace boardsim {

// The registers the model declares. CTL's reset value is the chip's: TXE
// and RXE set, the UART off. Of CTL's writable bits only UARTEN, HSE, TXE
// and RXE act here.
const Register Uart::kRegisters[] = {
    {.offset = kDr, .name = "DR", .writable = 0xFF, .read = readEffect<&Uart::readDr>,
     .write = writeEffect<&Uart::writeDr>},
    {.offset = kRsr, .name = "RSR", .write = writeEffect<&Uart::writeEcr>},
    {.offset = kFr, .name = "FR", .reset = kFrTxfe | kFrRxfe, .access = Access::ReadOnly,
     .read = readEffect<&Uart::readFr>},
    {.offset = kIbrd, .name = "IBRD", .writable = 0xFFFF, .write = writeEffect<&Uart::writeLine>},
    {.offset = kFbrd, .name = "FBRD", .writable = 0x3F, .write = writeEffect<&Uart::writeLine>},
    {.offset = kLcrh, .name = "LCRH", .writable = 0xFF, .write = writeEffect<&Uart::writeLine>},
    {.offset = kCtl, .name = "CTL", .reset = kCtlTxe | kCtlRxe, .writable = 0xCBBF,
     .write = writeEffect<&Uart::writeLine>},
    {.offset = kCc, .name = "CC", .writable = 0xF, .write = writeEffect<&Uart::writeLine>},
};

Uart::Uart(unsigned index, Clock &clock)
    : Device("uart" + std::to_string(index), kBase0 + 0x1000 * index, 0x1000, kRegisters),
      index_(index),
      clock_(clock) {}

void Uart::resetState() {
    fifo_.clear();
    shifting_ = false;
    rxLine_.clear();
    rxLineHead_ = 0;
    rxFifo_.clear();
    overrun_ = false;
    line_.valid = false;
}

void Uart::settleLine() const {
    line_.txOn = (ctl() & kCtlUarten) && (ctl() & kCtlTxe);
    line_.piosc = cc() == kCcPiosc;
    line_.valid = true;
    characterTimeHz_ = 0;  // computed again for the new registers
}

unsigned Uart::frameBitsFor(uint32_t lcrh) {
    const unsigned dataBits = 5 + ((lcrh >> 5) & 3);
    return 1 + dataBits + ((lcrh & kLcrhPen) ? 1 : 0) + ((lcrh & kLcrhStp2) ? 2 : 1);
}

double Uart::baud() const {
    const double divisor = ibrd() + fbrd() / 64.0;
    if (divisor == 0) return 0;
    return clockHz() / (((ctl() & kCtlHse) ? 8.0 : 16.0) * divisor);
}

Picos Uart::computeCharacterTime() const {
    // One bit lasts (IBRD + FBRD/64) periods of the baud clock, which is the
    // UART clock divided by 16 (8 with HSE): 64·IBRD + FBRD in 1/64 units.
    const uint64_t sixtyFourths = 64ULL * ibrd() + fbrd();
    if (sixtyFourths == 0) return kNever;
    const uint64_t perBit = (ctl() & kCtlHse) ? 8 : 16;
    const unsigned __int128 picos = static_cast<unsigned __int128>(kPicosPerSecond) *
                                    sixtyFourths * perBit * frameBits();
    const unsigned __int128 denominator = static_cast<unsigned __int128>(64) * clockHz();
    return static_cast<Picos>((picos + denominator / 2) / denominator);
}

void Uart::startNext(Picos when) {
    if (shifting_ || fifo_.empty() || !transmitting()) return;
    shiftByte_ = fifo_.front();
    fifo_.pop_front();
    shifting_ = true;
    shiftStart_ = when;
    shiftEnd_ = when + characterTime();
    shiftLcrh_ = lcrh();
}

void Uart::lose(Loss &loss, const char *direction, const std::string &why) {
    ++loss.count;
    if (loss.warned) return;
    loss.warned = true;
    warn(name() + ": characters " + direction + " are lost: " + why);
}

void Uart::finishFrame() {
    shifting_ = false;
    if (txPin_) {
        const std::string problem = txPin_();
        if (!problem.empty()) {
            lose(txLost_, "sent", problem);
            return;
        }
    }
    if (sink_) sink_(Frame{shiftByte_, shiftStart_, shiftEnd_, shiftLcrh_});
}

std::string Uart::receiverOff() const {
    if (!(ctl() & kCtlUarten)) return "the UART is disabled (CTL.UARTEN clear)";
    if (!(ctl() & kCtlRxe)) return "its receiver is disabled (CTL.RXE clear)";
    if (characterTime() == kNever) return "its baud divisors are unset";
    return rxPin_ ? rxPin_() : "";
}

void Uart::arrive(uint8_t byte) {
    const std::string off = receiverOff();
    if (!off.empty()) {
        lose(rxLost_, "received", off);
        return;
    }
    if (rxFifo_.size() >= depth()) {
        // The character in the shift register is lost; the next one to
        // enter the FIFO carries the overrun.
        ++rxLost_.count;
        overrun_ = true;
        reg(kRsr) |= kRsrOe;
        return;
    }
    rxFifo_.push_back(static_cast<uint16_t>(byte | (overrun_ ? kDrOe : 0)));
    overrun_ = false;
    ++rxReceived_;
}

void Uart::update() {
    const Picos now = clock_.now();
    // Nothing due: a frame still on the wire (so nothing starts) and
    // nothing on the RX line.
    if (shifting_ && shiftEnd_ > now && rxLineHead_ == rxLine_.size()) return;
    while (shifting_ && shiftEnd_ <= now) {
        const Picos end = shiftEnd_;
        finishFrame();
        startNext(end);
    }
    startNext(now);
    while (rxLineHead_ < rxLine_.size()) {
        const Picos character = characterTime();
        // Unset divisors: no character time to receive in, so the byte is
        // lost the moment it comes.
        const Picos end = character == kNever ? rxStart_ : rxStart_ + character;
        if (end > now) break;
        const uint8_t byte = rxLine_[rxLineHead_++];
        if (rxLineHead_ == rxLine_.size()) {
            rxLine_.clear();
            rxLineHead_ = 0;
        }
        rxStart_ = end;
        arrive(byte);
    }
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

void Uart::queueReceive(uint8_t byte) {
    update();
    if (rxLineHead_ == rxLine_.size()) rxStart_ = clock_.now();
    rxLine_.push_back(byte);
}

uint32_t Uart::readDr(unsigned, uint32_t) {
    if (rxFifo_.empty()) return 0;
    const uint32_t value = rxFifo_.front();
    rxFifo_.pop_front();
    // RSR holds the popped character's framing, parity and break bits;
    // its overrun bit was set when the overrun happened.
    reg(kRsr) = (reg(kRsr) & kRsrOe) | ((value >> 8) & 0x7);
    return value;
}

void Uart::writeDr(unsigned, uint32_t value, uint32_t &) { transmit(static_cast<uint8_t>(value)); }

void Uart::writeEcr(unsigned, uint32_t, uint32_t &stored) { stored = 0; }  // any write clears

uint32_t Uart::readFr(unsigned, uint32_t) {
    uint32_t value = 0;
    if (rxFifo_.empty()) value |= kFrRxfe;
    if (rxFifo_.size() >= depth()) value |= kFrRxff;
    if (fifo_.size() >= depth()) value |= kFrTxff;
    if (fifo_.empty()) value |= kFrTxfe;
    if (shifting_ || !fifo_.empty()) value |= kFrBusy;
    return value;
}

void Uart::writeLine(unsigned, uint32_t value, uint32_t &stored) {
    // Divisors, format, control and clock source: the character time
    // changes, and the transmitter may start or stop. Turning the FIFOs
    // off leaves room for one character; characters queued stay and drain.
    stored = value;
    line_.valid = false;
    startNext(clock_.now());
}

}  // namespace boardsim
