// A UART (UART0-2 at 0x4000C000 + 0x1000·n): data register, receive status,
// flags, baud divisors, line control, control, interrupt registers and
// clock source.
//
// Transmit: characters queue in the transmit FIFO (16 deep, 1 with FEN off)
// and move one at a time to the shift register, which holds each for one
// character time (start bit, data bits, parity, stop bits at the programmed
// rate). A frame that has left the shift register reaches the wire only
// while the TX pin is routed to the UART; otherwise it is lost.
//
// Receive: bytes the host puts on the RX line (queueReceive) arrive one per
// character time at the programmed rate and enter the receive FIFO (16
// deep, 1 with FEN off) while the UART, its receiver and the RX pin are on;
// otherwise they are lost. A character arriving at a full FIFO is lost and
// the next one that enters carries the overrun bit. The sender frames them
// in its own format (setSenderFormat, 8N1 unless set); when the UART's
// differs, the receiver reads each frame as it would at the same bit rate
// with the line idle after it: other data bits, and FE, PE or BE.
//
// Interrupts: RIS holds the raw sources (RX, TX, RT, FE, PE, BE, OE), MIS
// those IM lets through, ICR clears them; the interrupt output is asserted
// while MIS is not zero. TX and RX follow the FIFO levels IFLS selects (or
// the holding register with the FIFOs off, or the end of transmission with
// CTL.EOT), RT the receive time-out, the error bits each character that
// arrives with the error.
//
// All of it is evaluated lazily from the clock.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "chip/clock.h"
#include "chip/device.h"
#include "chip/fifo.h"
#include "chip/uart_frame.h"

namespace boardsim {

class Uart final : public Device {
public:
    static constexpr uint32_t kBase0 = 0x4000C000;
    static constexpr uint32_t kDr = 0x000;
    static constexpr uint32_t kRsr = 0x004;  // read: RSR, write: ECR
    static constexpr uint32_t kFr = 0x018;
    static constexpr uint32_t kIbrd = 0x024;
    static constexpr uint32_t kFbrd = 0x028;
    static constexpr uint32_t kLcrh = 0x02C;
    static constexpr uint32_t kCtl = 0x030;
    static constexpr uint32_t kIfls = 0x034;
    static constexpr uint32_t kIm = 0x038;
    static constexpr uint32_t kRis = 0x03C;
    static constexpr uint32_t kMis = 0x040;
    static constexpr uint32_t kIcr = 0x044;
    static constexpr uint32_t kCc = 0xFC8;

    static constexpr uint32_t kDrFe = 1u << 8;   // framing error
    static constexpr uint32_t kDrPe = 1u << 9;   // parity error
    static constexpr uint32_t kDrBe = 1u << 10;  // break
    static constexpr uint32_t kDrOe = 1u << 11;  // overrun
    static constexpr uint32_t kRsrOe = 1u << 3;
    static constexpr uint32_t kFrBusy = 1u << 3;
    static constexpr uint32_t kFrRxfe = 1u << 4;
    static constexpr uint32_t kFrTxff = 1u << 5;
    static constexpr uint32_t kFrRxff = 1u << 6;
    static constexpr uint32_t kFrTxfe = 1u << 7;
    static constexpr uint32_t kLcrhPen = 1u << 1;
    static constexpr uint32_t kLcrhEps = 1u << 2;
    static constexpr uint32_t kLcrhStp2 = 1u << 3;
    static constexpr uint32_t kLcrhFen = 1u << 4;
    static constexpr uint32_t kLcrhSps = 1u << 7;
    static constexpr uint32_t kCtlUarten = 1u << 0;
    static constexpr uint32_t kCtlEot = 1u << 4;
    static constexpr uint32_t kCtlHse = 1u << 5;
    static constexpr uint32_t kCtlTxe = 1u << 8;
    static constexpr uint32_t kCtlRxe = 1u << 9;
    static constexpr uint32_t kCcPiosc = 5;
    static constexpr unsigned kFifoDepth = 16;
    // Interrupt sources, the same bit in IM, RIS, MIS and ICR.
    static constexpr uint32_t kIntRx = 1u << 4;
    static constexpr uint32_t kIntTx = 1u << 5;
    static constexpr uint32_t kIntRt = 1u << 6;
    static constexpr uint32_t kIntFe = 1u << 7;
    static constexpr uint32_t kIntPe = 1u << 8;
    static constexpr uint32_t kIntBe = 1u << 9;
    static constexpr uint32_t kIntOe = 1u << 10;
    static constexpr uint32_t kIntSources = 0x7F0;
    static constexpr uint32_t kIflsReset = 0x12;  // both levels at 1/2
    // Bit times without a new character before RT is set.
    static constexpr unsigned kReceiveTimeoutBits = 32;

    // One character's frame as it left the shift register.
    struct Frame {
        uint8_t byte;
        Picos start;
        Picos end;
        uint32_t lcrh;  // the format it was sent in
    };
    using Sink = std::function<void(const Frame &frame)>;
    // What keeps a signal from its pin, in words; empty while it is routed.
    // A pin's route changes only with a write to its port or to system
    // control (the port's clock), so the answer `find` gives is kept until
    // one of the two has been written; with neither named, it is asked for
    // every time. Asked for every frame, hence the answer in line.
    class PinRoute {
    public:
        // `port` and `sysctl` both named, or neither.
        PinRoute(const Device *port, const Device *sysctl, std::function<std::string()> find)
            : port_(sysctl ? port : nullptr), sysctl_(port ? sysctl : nullptr), find_(std::move(find)) {}
        const std::string &problem() const {
            // Write counts only grow: their sum changes exactly when one does.
            if (!port_ || port_->writeCount() + sysctl_->writeCount() != writesSeen_) refresh();
            return problem_;
        }

    private:
        void refresh() const;

        const Device *port_;
        const Device *sysctl_;
        std::function<std::string()> find_;
        // The kept answer and the writes (both devices') it was found after.
        mutable uint64_t writesSeen_ = ~uint64_t{0};
        mutable std::string problem_;
    };

    Uart(unsigned index, Clock &clock);

    void setSink(Sink sink) { sink_ = std::move(sink); }
    // A character on the RX line as the sender framed it: its format's
    // bits, bit k from start + span * k / spanBits (the UART's bit rate).
    struct LineFrame {
        uint8_t byte;
        Picos start;
        Picos span;
        unsigned spanBits;
        FrameFormat format;
    };
    // Receives each frame on the RX line as it ends, whether or not the
    // character then enters the receive FIFO.
    void setReceiveSink(std::function<void(const LineFrame &frame)> sink) { rxSink_ = std::move(sink); }
    void setPins(PinRoute tx, PinRoute rx) {
        txPin_ = std::move(tx);
        rxPin_ = std::move(rx);
    }
    unsigned index() const { return index_; }
    // The frame format of whatever sends on the RX line.
    void setSenderFormat(FrameFormat format) { sender_ = format; }

    // Hands over every character whose frame has ended by now.
    void update();
    // After update(): every frame on either line that starts before this
    // time has been handed over (the one in progress starts here, or now).
    Picos handedOverUntil() const;

    bool txFull();
    // When the transmit FIFO will next have room: now if it has, kNever if
    // the transmitter is stopped.
    Picos txSpaceAt() {
        // A frame still on the wire: nothing on the transmit side can have
        // changed since the last look (only its end hands a character over).
        const Picos now = clock_.now();
        if (!shifting_ || shiftEnd_ <= now) update();
        if (fifo_.size() < depth()) return clock_.now();
        // Full: room appears when the shift register takes the next
        // character, which is when the one it holds has gone out.
        return (shifting_ && transmitting()) ? shiftEnd_ : kNever;
    }
    // When everything queued has left the pin: kNever if it never will.
    Picos idleAt();
    // Queues a character (the DR write; in line, as UARTCharPut's).
    void transmit(uint8_t byte) {
        update();
        if (fifo_.size() >= depth()) return;  // the chip drops a write to a full FIFO
        fifo_.push_back(byte);
        // Filling above the level clears TX; so does any write with the FIFOs
        // off (the holding register is full again) or with EOT.
        if (static_cast<int>(fifo_.size()) > txLevel_) ris_ &= ~kIntTx;
        startNext(clock_.now());
    }

    // A byte from the host starts on the RX line now, or when the bytes
    // before it have arrived; `errors` (DR's FE, PE and BE bits) are those
    // the receiver finds in its frame.
    void queueReceive(uint8_t byte, uint32_t errors = 0);
    // Bytes on the RX line that have not arrived yet.
    size_t receivePending() const { return rxLine_.size() - rxLineHead_; }
    // Bytes queued since reset (the board's history counts them as inputs).
    uint64_t receiveQueued() const { return rxQueued_; }

    uint32_t clockHz() const { return line().piosc ? kPioscHz : clock_.systemHz(); }
    unsigned frameBits() const { return frameBitsFor(lcrh()); }
    // Start bit, data bits, parity and stop bits of format `lcrh`.
    static unsigned frameBitsFor(uint32_t lcrh);
    // Bits per second the divisors give; 0 when they are unset.
    double baud() const;
    // Line time of one character, kNever when the divisors are unset.
    Picos characterTime() const {
        const uint32_t hz = clockHz();
        if (hz != characterTimeHz_) {
            characterTime_ = computeCharacterTime();
            characterTimeHz_ = hz;
        }
        return characterTime_;
    }
    Picos computeCharacterTime() const;
    bool transmitting() const { return line().txOn && characterTime() != kNever; }

    uint64_t txLost() const { return txLost_.count; }
    uint64_t rxReceived() const { return rxReceived_; }
    uint64_t rxLost() const { return rxLost_.count; }

    uint32_t ibrd() const { return reg(kIbrd); }
    uint32_t fbrd() const { return reg(kFbrd); }
    uint32_t lcrh() const { return reg(kLcrh); }
    uint32_t ctl() const { return reg(kCtl); }
    uint32_t cc() const { return reg(kCc); }
    uint32_t rawInterrupts() const { return ris_; }

    // The one interrupt output: asserted while MIS is not zero.
    unsigned interruptOutputs() const override { return 1; }
    bool interruptAsserted(unsigned index) override;
    // IM: with no source unmasked the output stays low whatever happens.
    uint32_t interruptMask() const { return reg(kIm); }
    Picos nextInterruptChange() override;
    bool outputsMasked() const override { return interruptMask() == 0; }

    static const Register kRegisters[];

protected:
    void sync() override { update(); }
    void resetState() override;
    void keepState(StateArchive &state) override {
        state(fifo_, shifting_, shiftByte_, shiftStart_, shiftEnd_, shiftLcrh_, rxLine_, rxLineHead_,
              rxStart_, rxFifo_, sender_, overrun_, ris_, txLevel_, rxLevel_, rxLastArrival_,
              timeoutArmed_, txLost_, rxReceived_, rxLost_, rxQueued_, characterTime_, characterTimeHz_);
        line_.valid = false;  // worked out again from the registers as they are now
    }

private:
    unsigned depth() const { return line().fifos ? kFifoDepth : 1; }
    // The shift register takes the FIFO's next character, if it is idle and
    // the transmitter on (inline: most calls find it busy).
    void startNext(Picos when) {
        if (!shifting_ && !fifo_.empty()) takeNext(when);
    }
    void takeNext(Picos when);
    void finishFrame();
    void receiveUntil(Picos now);  // the RX line and the time-out, up to now
    void arrive(uint16_t character, Picos when);
    // What the receiver reads of a character the sender framed.
    uint16_t received(uint16_t character) const;
    std::string receiverOff() const;
    // The FIFO levels the interrupts follow, from IFLS, LCRH.FEN and CTL.EOT.
    void setLevels();
    // When the transmit side next sets TX by itself; kNever if it does not.
    Picos txInterruptAt() const;
    // The receive time-out: set once the FIFO has held data for 32 bit
    // times with nothing arriving; `until` is how far the line is known.
    void checkTimeout(Picos until);

    uint32_t readDr(unsigned, uint32_t stored);
    void writeDr(unsigned, uint32_t value, uint32_t &stored);
    void writeEcr(unsigned, uint32_t value, uint32_t &stored);
    uint32_t readFr(unsigned, uint32_t stored);
    void writeLine(unsigned, uint32_t value, uint32_t &stored);
    void writeIfls(unsigned, uint32_t value, uint32_t &stored);
    uint32_t readRis(unsigned, uint32_t stored);
    uint32_t readMis(unsigned, uint32_t stored);
    void writeIcr(unsigned, uint32_t value, uint32_t &stored);

    unsigned index_;
    Clock &clock_;
    Sink sink_;
    std::function<void(const LineFrame &frame)> rxSink_;
    std::optional<PinRoute> txPin_;  // none: the pins are not checked
    std::optional<PinRoute> rxPin_;
    Fifo<uint8_t, kFifoDepth> fifo_;
    bool shifting_ = false;
    uint8_t shiftByte_ = 0;
    Picos shiftStart_ = 0;
    Picos shiftEnd_ = 0;
    uint32_t shiftLcrh_ = 0;
    std::vector<uint16_t> rxLine_;  // data and error bits, from rxLineHead_ on, not arrived yet
    size_t rxLineHead_ = 0;
    Picos rxStart_ = 0;           // when the first of them started
    Fifo<uint16_t, kFifoDepth> rxFifo_;  // data and error bits 11:8
    FrameFormat sender_;
    bool overrun_ = false;         // the next character in carries OE
    uint32_t ris_ = 0;             // raw interrupt status
    // TX is set when the transmit FIFO drains to txLevel_ (0 with the FIFOs
    // off: the holding register empties; -1 with EOT: never by level) and
    // RX when the receive FIFO fills to rxLevel_.
    int txLevel_ = 0;
    unsigned rxLevel_ = 1;
    Picos rxLastArrival_ = 0;      // when the last character entered the FIFO
    bool timeoutArmed_ = false;    // RT may still be set for it
    // Characters a direction lost, and whether the first loss was told.
    struct Loss {
        uint64_t count = 0;
        bool warned = false;
    };
    void lose(Loss &loss, const char *direction, const std::string &why);
    Loss txLost_;
    uint64_t rxReceived_ = 0;
    uint64_t rxQueued_ = 0;
    Loss rxLost_;
    // What the line registers (IBRD, FBRD, LCRH, CTL, CC) say, worked out
    // when one of them changes rather than for every character.
    struct Line {
        bool valid = false;
        bool txOn = false;   // UARTEN and TXE
        bool piosc = false;  // clocked from PIOSC
        bool fifos = false;  // LCRH.FEN: 16-entry FIFOs, else 1-character holding registers
        uint32_t lcrh = 0;   // the frame format a character taken now is sent in
    };
    const Line &line() const {
        if (!line_.valid) settleLine();
        return line_;
    }
    void settleLine() const;
    mutable Line line_;
    // characterTime() for the registers and the clock it was computed for
    // (0: not computed since the registers changed).
    mutable Picos characterTime_ = kNever;
    mutable uint32_t characterTimeHz_ = 0;
};

}  // namespace boardsim
