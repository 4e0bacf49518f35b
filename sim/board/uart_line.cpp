/*
 * Decides for each frame whether its byte can go straight to the output or must be decoded from
 * its timing. A frame that matches in rate and format is remembered in matched_, so that passes()
 * can accept the next one like it without working out the baud rate.
 */
#include "board/uart_line.h"

#include <cstdio>

namespace boardsim {

UartLine::UartLine(uint32_t terminalBaud, Output output, Warn warn, FrameFormat terminalFrame)
    : terminalBaud_(terminalBaud),
      terminalFrame_(terminalFrame),
      output_(std::move(output)),
      warn_(std::move(warn)),
      terminal_(terminalBaud, terminalFrame, [this](uint8_t byte) { output_(byte); }) {}

void UartLine::frame(const Uart::Frame &frame) {
    if (passes(frame)) {
        output_(frame.byte);
        return;
    }
    const Picos length = frame.end - frame.start;
    const unsigned bits = Uart::frameBitsFor(frame.lcrh);
    // Ten bits in 1 ms give 10000 baud, about 4.2 % above a 9600 baud terminal and so no match.
    const double baud = bits / toSeconds(length);
    const FrameFormat format = FrameFormat::ofLcrh(frame.lcrh);
    const bool rateMatches = TerminalReceiver::matches(baud, terminalBaud_);
    // While the terminal still holds frames, even a matching one has to queue behind them.
    if (!terminal_.pending() && rateMatches && format == terminalFrame_) {
        matched_ = {length, frame.lcrh};
        output_(frame.byte);
        return;
    }
    if (format != terminalFrame_ && !formatWarned_) {
        formatWarned_ = true;
        warn_("uart0 sends " + format.name() + " frames but the terminal reads " +
              terminalFrame_.name() + " (--terminal-frame): the output is what the terminal "
              "decodes");
    }
    if (!rateMatches && !warned_) {
        warned_ = true;
        char text[200];
        std::snprintf(text, sizeof text,
                      "uart0 sends at %.0f baud but the terminal reads at %u baud (more than "
                      "%.1f %% apart): the output is what the terminal decodes",
                      baud, terminalBaud_, 100 * TerminalReceiver::kTolerance);
        warn_(text);
    }
    terminal_.frame(frame, bits);
}

}  // namespace boardsim
