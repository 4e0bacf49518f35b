// A UART (UART0-2 at 0x4000C000 + 0x1000·n), transmit side: data register,
// flags, baud divisors, line control, control and clock source.
//
// Characters queue in the transmit FIFO (16 deep, 1 with FEN off) and move
// one at a time to the shift register, which holds each for one character
// time (start bit, data bits, parity, stop bits at the programmed rate). A
// character is handed to the sink when its frame has left the pin. All of it
// is evaluated lazily from the clock.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>

#include "clock.h"
#include "device.h"

namespace boardsim {

class Uart final : public Device {
public:
    static constexpr uint32_t kBase0 = 0x4000C000;
    static constexpr uint32_t kDr = 0x000;
    static constexpr uint32_t kFr = 0x018;
    static constexpr uint32_t kIbrd = 0x024;
    static constexpr uint32_t kFbrd = 0x028;
    static constexpr uint32_t kLcrh = 0x02C;
    static constexpr uint32_t kCtl = 0x030;
    static constexpr uint32_t kCc = 0xFC8;

    static constexpr uint32_t kFrBusy = 1u << 3;
    static constexpr uint32_t kFrRxfe = 1u << 4;
    static constexpr uint32_t kFrTxff = 1u << 5;
    static constexpr uint32_t kFrTxfe = 1u << 7;
    static constexpr uint32_t kLcrhPen = 1u << 1;
    static constexpr uint32_t kLcrhStp2 = 1u << 3;
    static constexpr uint32_t kLcrhFen = 1u << 4;
    static constexpr uint32_t kCtlUarten = 1u << 0;
    static constexpr uint32_t kCtlHse = 1u << 5;
    static constexpr uint32_t kCtlTxe = 1u << 8;
    static constexpr uint32_t kCtlRxe = 1u << 9;
    static constexpr uint32_t kCcPiosc = 5;
    static constexpr unsigned kFifoDepth = 16;

    // A character whose frame ended at `when`.
    using Sink = std::function<void(uint8_t byte, Picos when)>;

    Uart(unsigned index, Clock &clock);

    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, uint32_t value, unsigned size) override;
    void reset() override { resetRegisters(); }

    void setSink(Sink sink) { sink_ = std::move(sink); }
    unsigned index() const { return index_; }

    // Hands over every character whose frame has ended by now.
    void update();

    bool txFull();
    // When the transmit FIFO will next have room: now if it has, kNever if
    // the transmitter is stopped.
    Picos txSpaceAt();
    // When everything queued has left the pin: kNever if it never will.
    Picos idleAt();
    // Queues a character (the DR write).
    void transmit(uint8_t byte);

    uint32_t clockHz() const;
    unsigned frameBits() const;
    // Bits per second the divisors give; 0 when they are unset.
    double baud() const;
    // Line time of one character, kNever when the divisors are unset.
    Picos characterTime() const;
    Picos computeCharacterTime() const;
    bool transmitting() const;

    uint32_t ibrd() const { return ibrd_; }
    uint32_t fbrd() const { return fbrd_; }
    uint32_t lcrh() const { return lcrh_; }
    uint32_t ctl() const { return ctl_; }
    uint32_t cc() const { return cc_; }

private:
    void resetRegisters();  // the reset state, also set up by the constructor
    unsigned depth() const { return (lcrh_ & kLcrhFen) ? kFifoDepth : 1; }
    void startNext(Picos when);

    unsigned index_;
    Clock &clock_;
    Sink sink_;
    uint32_t ibrd_ = 0, fbrd_ = 0, lcrh_ = 0, ctl_ = 0, cc_ = 0;
    std::deque<uint8_t> fifo_;
    bool shifting_ = false;
    uint8_t shiftByte_ = 0;
    Picos shiftEnd_ = 0;
    // characterTime() for the registers and the clock it was computed for.
    mutable Picos characterTime_ = kNever;
    mutable uint32_t characterTimeHz_ = 0;
    mutable bool characterTimeValid_ = false;
};

}  // namespace boardsim
