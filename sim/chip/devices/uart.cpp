#include "chip/devices/uart.h"

#include <algorithm>
#include <string>

namespace boardsim {

namespace {

// Bits software can set that the board keeps without their effect.
constexpr InertField kLcrhInert[] = {{0, 1, "BRK (send break)"}};
constexpr InertField kCtlInert[] = {{1, 1, "SIREN"}, {2, 1, "SIRLP"}, {3, 1, "SMART"},
                                    {7, 1, "LBE (loopback)"}, {11, 1, "RTS"},
                                    {14, 1, "RTSEN"}, {15, 1, "CTSEN"}};
constexpr uint32_t kImCts = 1u << 1;
constexpr uint32_t kIm9Bit = 1u << 12;
constexpr InertField kImInert[] = {{1, 1, "CTSIM"}, {12, 1, "9BITIM"}};

}  // namespace

// Every register the chip has in the block. CTL's reset value is the
// chip's: TXE and RXE set, the UART off. Of CTL's writable bits UARTEN, EOT,
// HSE, TXE and RXE act here; IrDA, smart card, loopback and flow control do
// not (kCtlInert).
const Register Uart::kRegisters[] = {
    {.offset = kDr, .name = "DR", .writable = 0xFF, .read = readEffect<&Uart::readDr>,
     .write = writeEffect<&Uart::writeDr>},
    {.offset = kRsr, .name = "RSR", .write = writeEffect<&Uart::writeEcr>},
    {.offset = kFr, .name = "FR", .reset = kFrTxfe | kFrRxfe, .access = Access::ReadOnly,
     .read = readEffect<&Uart::readFr>},
    {.offset = 0x020, .name = "ILPR", .access = Access::NotModelled},
    {.offset = kIbrd, .name = "IBRD", .writable = 0xFFFF, .write = writeEffect<&Uart::writeLine>},
    {.offset = kFbrd, .name = "FBRD", .writable = 0x3F, .write = writeEffect<&Uart::writeLine>},
    {.offset = kLcrh, .name = "LCRH", .writable = 0xFF, .write = writeEffect<&Uart::writeLine>,
     .inert = kLcrhInert},
    {.offset = kCtl, .name = "CTL", .reset = kCtlTxe | kCtlRxe, .writable = 0xCBBF,
     .write = writeEffect<&Uart::writeLine>, .inert = kCtlInert},
    {.offset = kIfls, .name = "IFLS", .reset = kIflsReset, .writable = 0x3F,
     .write = writeEffect<&Uart::writeIfls>},
    {.offset = kIm, .name = "IM", .writable = kIntSources | kImCts | kIm9Bit, .inert = kImInert},
    {.offset = kRis, .name = "RIS", .access = Access::ReadOnly, .read = readEffect<&Uart::readRis>},
    {.offset = kMis, .name = "MIS", .access = Access::ReadOnly, .read = readEffect<&Uart::readMis>},
    {.offset = kIcr, .name = "ICR", .writable = kIntSources | kImCts | kIm9Bit,
     .access = Access::WriteOnly, .write = writeEffect<&Uart::writeIcr>},
    {.offset = 0x048, .name = "DMACTL", .access = Access::NotModelled},
    {.offset = 0x090, .name = "LCTL", .access = Access::NotModelled},
    {.offset = 0x094, .name = "LSS", .access = Access::NotModelled},
    {.offset = 0x098, .name = "LTIM", .access = Access::NotModelled},
    {.offset = 0x0A4, .name = "9BITADDR", .access = Access::NotModelled},
    {.offset = 0x0A8, .name = "9BITAMASK", .access = Access::NotModelled},
    {.offset = 0xFC0, .name = "PP", .access = Access::NotModelled},
    {.offset = kCc, .name = "CC", .writable = 0xF, .write = writeEffect<&Uart::writeLine>},
    {.offset = kIdentification, .name = "", .access = Access::NotModelled,
     .count = kIdentificationWords, .elementName = identificationName},
};

Uart::Uart(unsigned index, Clock &clock)
    : Device("uart" + std::to_string(index), kBase0 + 0x1000 * index, 0x1000, kRegisters),
      index_(index),
      clock_(clock) {
    listsEveryRegister();
    setLevels();
}

void Uart::resetState() {
    fifo_.clear();
    shifting_ = false;
    rxLine_.clear();
    rxLineHead_ = 0;
    rxFifo_.clear();
    overrun_ = false;
    line_.valid = false;
    ris_ = 0;
    timeoutArmed_ = false;
    setLevels();
}

void Uart::setLevels() {
    // IFLS's fields: 0 1/8, 1 1/4, 2 1/2, 3 3/4, 4 7/8 of the 16 entries.
    // 5 to 7 are reserved on the chip; the board takes them as 7/8.
    static constexpr unsigned kSixteenths[] = {2, 4, 8, 12, 14, 14, 14, 14};
    const uint32_t ifls = reg(kIfls);
    const bool fifos = (lcrh() & kLcrhFen) != 0;
    if (ctl() & kCtlEot) {
        txLevel_ = -1;
    } else {
        txLevel_ = fifos ? static_cast<int>(kSixteenths[ifls & 7]) : 0;
    }
    rxLevel_ = fifos ? kSixteenths[(ifls >> 3) & 7] : 1;
}

void Uart::settleLine() const {
    line_.txOn = (ctl() & kCtlUarten) && (ctl() & kCtlTxe);
    line_.piosc = cc() == kCcPiosc;
    line_.fifos = (lcrh() & kLcrhFen) != 0;
    line_.lcrh = lcrh();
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

void Uart::takeNext(Picos when) {
    const Picos character = characterTime();
    if (!line().txOn || character == kNever) return;  // not transmitting()
    shiftByte_ = fifo_.front();
    fifo_.pop_front();
    // Draining to the level sets TX (with the FIFOs off: the holding
    // register has emptied).
    if (static_cast<int>(fifo_.size()) == txLevel_) ris_ |= kIntTx;
    shifting_ = true;
    shiftStart_ = when;
    shiftEnd_ = when + character;
    shiftLcrh_ = line().lcrh;
}

void Uart::lose(Loss &loss, const char *direction, const std::string &why) {
    ++loss.count;
    if (loss.warned) return;
    loss.warned = true;
    warn(name() + ": characters " + direction + " are lost: " + why);
}

void Uart::PinRoute::refresh() const {
    if (port_) writesSeen_ = port_->writeCount() + sysctl_->writeCount();
    problem_ = find_();
}

void Uart::finishFrame() {
    shifting_ = false;
    if (txPin_) {
        const std::string &problem = txPin_->problem();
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
    return rxPin_ ? rxPin_->problem() : "";
}

void Uart::arrive(uint16_t character, Picos when) {
    const std::string off = receiverOff();
    if (!off.empty()) {
        lose(rxLost_, "received", off);
        return;
    }
    rxLastArrival_ = when;
    timeoutArmed_ = true;
    if (rxFifo_.size() >= depth()) {
        // The character in the shift register is lost; the next one to
        // enter the FIFO carries the overrun.
        ++rxLost_.count;
        overrun_ = true;
        reg(kRsr) |= kRsrOe;
        ris_ |= kIntOe;
        return;
    }
    rxFifo_.push_back(static_cast<uint16_t>(character | (overrun_ ? kDrOe : 0)));
    overrun_ = false;
    ++rxReceived_;
    // Filling to the level sets RX (with the FIFOs off: every character);
    // DR's error bits 8-10 are RIS's FE, PE and BE, one bit lower.
    if (rxFifo_.size() == rxLevel_) ris_ |= kIntRx;
    ris_ |= (character >> 1) & (kIntFe | kIntPe | kIntBe);
}

uint16_t Uart::received(uint16_t character) const {
    const FrameFormat own = FrameFormat::ofLcrh(lcrh());
    if (own == sender_) return character;
    const FrameFormat::Read read = own.read(sender_.levels(static_cast<uint8_t>(character)), sender_.bits());
    // A break sets BE alone; its data reads 0.
    uint32_t errors = character & (kDrFe | kDrPe | kDrBe);
    if (read.brk) {
        errors |= kDrBe;
    } else {
        if (read.framing) errors |= kDrFe;
        if (read.parity) errors |= kDrPe;
    }
    return static_cast<uint16_t>(read.data | errors);
}

void Uart::checkTimeout(Picos until) {
    if (!timeoutArmed_ || rxFifo_.empty()) return;
    const Picos character = characterTime();
    if (character == kNever) return;
    const Picos timeout = character * kReceiveTimeoutBits / frameBits();
    if (rxLastArrival_ + timeout > until) return;
    ris_ |= kIntRt;
    timeoutArmed_ = false;  // until the next character arrives
}

void Uart::update() {
    const Picos now = clock_.now();
    while (shifting_ && shiftEnd_ <= now) {
        const Picos end = shiftEnd_;
        finishFrame();
        startNext(end);
        // With EOT (txLevel_ -1), TX waits for the last stop bit of all
        // there was to send.
        if (!shifting_ && txLevel_ < 0 && fifo_.empty()) ris_ |= kIntTx;
    }
    startNext(now);
    // The receive side, rarely busy, out of line: this runs on every access.
    if (rxLineHead_ < rxLine_.size() || timeoutArmed_) receiveUntil(now);
}

void Uart::receiveUntil(Picos now) {
    while (rxLineHead_ < rxLine_.size()) {
        const Picos character = characterTime();
        // Unset divisors: no character time to receive in, so the byte is
        // lost the moment it comes.
        const Picos end = character == kNever ? rxStart_ : rxStart_ + character;
        if (end > now) break;
        const uint16_t sent = rxLine_[rxLineHead_++];
        if (rxLineHead_ == rxLine_.size()) {
            rxLine_.clear();
            rxLineHead_ = 0;
        }
        if (rxSink_ && end > rxStart_) rxSink_({static_cast<uint8_t>(sent), rxStart_, character, frameBits(), sender_});
        rxStart_ = end;
        if (timeoutArmed_) checkTimeout(end);
        arrive(received(sent), end);
    }
    if (timeoutArmed_) checkTimeout(now);
}

Picos Uart::handedOverUntil() const {
    Picos until = clock_.now();
    if (shifting_) until = std::min(until, shiftStart_);
    if (rxLineHead_ < rxLine_.size()) until = std::min(until, rxStart_);
    return until;
}

bool Uart::txFull() {
    update();
    return fifo_.size() >= depth();
}

Picos Uart::idleAt() {
    update();
    if (!shifting_ && fifo_.empty()) return clock_.now();
    if (!transmitting()) return kNever;
    return (shifting_ ? shiftEnd_ : clock_.now()) + fifo_.size() * characterTime();
}

void Uart::queueReceive(uint8_t byte, uint32_t errors) {
    update();
    if (rxLineHead_ == rxLine_.size()) rxStart_ = clock_.now();
    rxLine_.push_back(static_cast<uint16_t>(byte | (errors & (kDrFe | kDrPe | kDrBe))));
    ++rxQueued_;
}

Picos Uart::txInterruptAt() const {
    if (!shifting_ || !transmitting()) return kNever;
    const Picos character = characterTime();
    const auto queued = static_cast<int>(fifo_.size());
    // With EOT: when the last of it has left the line.
    if (txLevel_ < 0) return shiftEnd_ + static_cast<Picos>(queued) * character;
    // The shift register takes a character at each frame's end; the one
    // that leaves txLevel_ behind sets TX.
    if (queued <= txLevel_) return kNever;
    return shiftEnd_ + static_cast<Picos>(queued - 1 - txLevel_) * character;
}

bool Uart::interruptAsserted(unsigned) {
    update();
    return (ris_ & reg(kIm)) != 0;
}

Picos Uart::nextInterruptChange() {
    update();
    const uint32_t mask = reg(kIm);
    // Asserted, the output drops only through a register access (ICR, DR).
    if (ris_ & mask) return kNever;
    Picos next = kNever;
    if (mask & kIntTx) next = txInterruptAt();
    const Picos character = characterTime();
    if ((mask & (kIntRx | kIntFe | kIntPe | kIntBe | kIntOe)) && receivePending() && character != kNever) {
        next = std::min(next, rxStart_ + character);  // the next character's arrival
    }
    if ((mask & kIntRt) && timeoutArmed_ && !rxFifo_.empty() && character != kNever) {
        next = std::min(next, rxLastArrival_ + character * kReceiveTimeoutBits / frameBits());
    }
    return next;
}

uint32_t Uart::readDr(unsigned, uint32_t) {
    if (rxFifo_.empty()) return 0;
    const uint32_t value = rxFifo_.front();
    rxFifo_.pop_front();
    // RSR holds the popped character's framing, parity and break bits;
    // its overrun bit was set when the overrun happened.
    reg(kRsr) = (reg(kRsr) & kRsrOe) | ((value >> 8) & 0x7);
    // Reading below the level clears RX; emptying the FIFO clears RT.
    if (rxFifo_.size() < rxLevel_) ris_ &= ~kIntRx;
    if (rxFifo_.empty()) {
        ris_ &= ~kIntRt;
        timeoutArmed_ = false;
    }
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
    setLevels();
    startNext(clock_.now());
}

void Uart::writeIfls(unsigned, uint32_t value, uint32_t &stored) {
    // The levels apply from the next character that moves; no interrupt
    // is set by changing them.
    stored = value;
    setLevels();
}

uint32_t Uart::readRis(unsigned, uint32_t) { return ris_; }

uint32_t Uart::readMis(unsigned, uint32_t) { return ris_ & reg(kIm); }

void Uart::writeIcr(unsigned, uint32_t value, uint32_t &) { ris_ &= ~value; }

}  // namespace boardsim
