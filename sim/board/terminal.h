// The receiver at the far end of UART0's wire: a terminal at its own fixed
// rate and frame format (--terminal-baud, --terminal-frame). When the UART
// sends at another rate or in another format, what the terminal gets is
// what this receiver decodes from the frames' bit timing: it waits for a
// falling edge (the start bit), samples the line in the middle of each of
// its own bit times (start, data, parity, the first stop bit: a receiver
// checks only the first), and hunts for the next falling edge from the
// middle of that stop bit. A start bit that is high again at its middle is
// taken as a glitch and skipped.
//
// What comes out is what a terminal program in raw mode (cfmakeraw: no
// input parity checking) reads from a 16550-class UART: every character's
// data bits as sampled, errors or not, and a break (every sample low, the
// stop bit too) as a NUL byte. The errors are counted as its serial driver
// counts them, one per character: a break, else a parity error, else a
// framing error (a low stop bit).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>

#include "chip/clock.h"
#include "chip/devices/uart.h"
#include "chip/uart_frame.h"

namespace boardsim {

class TerminalReceiver {
public:
    // Gets each decoded byte.
    using Output = std::function<void(uint8_t byte)>;

    struct Errors {
        uint64_t framing = 0;
        uint64_t parity = 0;
        uint64_t breaks = 0;
    };

    TerminalReceiver(uint32_t baud, FrameFormat format, Output output);

    // Rates further apart than this (as a fraction) are beyond what a
    // receiver tolerates: about 2.5 %, half of the 5 % that the middle of
    // the stop bit allows, for the two ends' clocks and the receiver's
    // start-bit detection.
    static constexpr double kTolerance = 0.025;
    // Whether a frame sent at `frameBaud` is read exactly at `terminalBaud`.
    static bool matches(double frameBaud, uint32_t terminalBaud) {
        const double ratio = frameBaud / terminalBaud;
        return ratio > 1 - kTolerance && ratio < 1 + kTolerance;
    }

    // A frame has left the pin. Decodes what is complete on the wire so far.
    void frame(const Uart::Frame &frame, unsigned frameBits);
    // The line is idle from the last frame on: decodes what is left.
    void flush();
    bool pending() const { return !frames_.empty(); }
    const FrameFormat &format() const { return format_; }
    const Errors &errors() const { return errors_; }

private:
    struct Wire {
        Picos start;
        double bitTime;  // ps
        unsigned bits;
        uint32_t levels;  // bit k: the line during bit k (start bit 0, stop bits 1)
        Picos end() const { return start + static_cast<Picos>(bitTime * bits); }
    };
    int level(double t) const;
    // The first falling edge at or after `from`; false if none is known.
    bool nextFallingEdge(double from, double &edge) const;
    void decode(double knownUntil);

    double bitTime_;  // the terminal's, ps
    FrameFormat format_;
    Output output_;
    std::deque<Wire> frames_;
    double hunt_ = 0;  // where the receiver looks for the next start bit
    Errors errors_;
};

}  // namespace boardsim
