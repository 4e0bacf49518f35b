// UART0's line: the wire from its transmit pin to the terminal that reads
// it. A frame at the terminal's rate and in its format reaches it as the
// byte it carries; at a rate further off than a receiver tolerates, or in
// another format, what the terminal decodes from the frames' bit timing
// (TerminalReceiver), with one warning for the rate and one for the format.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "chip/devices/uart.h"
#include "board/terminal.h"
#include "chip/uart_frame.h"

namespace boardsim {

class UartLine {
public:
    // Gets each byte as the terminal reads it.
    using Output = std::function<void(uint8_t byte)>;
    using Warn = std::function<void(const std::string &text)>;

    UartLine(uint32_t terminalBaud, Output output, Warn warn, FrameFormat terminalFrame = {});

    // Whether `frame` reaches the terminal as the byte it carries without
    // a look at its timing: it has the length and format of the last frame
    // that matched the terminal, and the terminal holds nothing undecoded
    // (the product's path, every character of a steady stream). The caller
    // then takes the byte itself; otherwise it hands the frame to frame().
    bool passes(const Uart::Frame &frame) const {
        return frame.end - frame.start == matched_.first && frame.lcrh == matched_.second &&
               !terminal_.pending();
    }
    // A frame has left UART0's transmit pin.
    void frame(const Uart::Frame &frame);
    // The line is idle from the last frame on: what the terminal still
    // holds comes out.
    void flush() { terminal_.flush(); }
    // The characters the terminal read with an error.
    const TerminalReceiver::Errors &errors() const { return terminal_.errors(); }

private:
    uint32_t terminalBaud_;
    FrameFormat terminalFrame_;
    Output output_;
    Warn warn_;
    TerminalReceiver terminal_;
    bool warned_ = false;
    bool formatWarned_ = false;
    // Length and format of the last frame found at the terminal's rate.
    std::pair<Picos, uint32_t> matched_{0, 0};
};

}  // namespace boardsim
