// The receiver at the far end of UART0's wire: a terminal at its own fixed
// rate, 8 data bits, no parity, one stop bit. When the UART sends at
// another rate, what the terminal gets is what this receiver decodes from
// the frames' bit timing: it waits for a falling edge (the start bit),
// samples the line in the middle of each of its own bit times, and checks
// the stop bit. A frame whose stop bit samples low (a framing error) comes
// out as a NUL byte (0x00). A start bit that is high again at its middle
// is taken as a glitch and skipped.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>

#include "chip/clock.h"
#include "chip/devices/uart.h"

namespace boardsim {

class TerminalReceiver {
public:
    // Gets each decoded byte.
    using Output = std::function<void(uint8_t byte)>;

    TerminalReceiver(uint32_t baud, Output output);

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
    Output output_;
    std::deque<Wire> frames_;
    double hunt_ = 0;  // where the receiver looks for the next start bit
};

}  // namespace boardsim
