/*
 * Samples the frames a UART sent at the terminal's own bit times and passes on the bytes that
 * result. frame() queues a frame's levels and bit time, then decode() goes from falling edge to
 * falling edge and reads each character through level(), which may cross from one queued frame
 * into the next. hunt_ carries the position between calls. Frames must be queued in time order,
 * because both searches stop at the first match.
 */
#include "board/terminal.h"

#include <cmath>

namespace boardsim {

TerminalReceiver::TerminalReceiver(uint32_t baud, FrameFormat format, Output output)
    : bitTime_(static_cast<double>(kPicosPerSecond) / baud),
      format_(format),
      output_(std::move(output)) {}

int TerminalReceiver::level(double t) const {
    for (const Wire &wire : frames_) {
        if (t < static_cast<double>(wire.start)) return 1;  // idle before it
        const double bit = (t - static_cast<double>(wire.start)) / wire.bitTime;
        // Past this frame's last bit the loop moves on, so a gap between frames reads as idle
        // high.
        if (bit < wire.bits) return static_cast<int>(wire.levels >> static_cast<unsigned>(bit) & 1);
    }
    return 1;
}

bool TerminalReceiver::nextFallingEdge(double from, double &edge) const {
    for (const Wire &wire : frames_) {
        // Every frame starts with a falling edge (the line is high before
        // it); inside it, a 1 bit followed by a 0 bit makes one.
        for (unsigned bit = 0; bit < wire.bits; ++bit) {
            const bool falls = bit == 0 || ((wire.levels >> (bit - 1) & 1) && !(wire.levels >> bit & 1));
            if (!falls) continue;
            const double at = static_cast<double>(wire.start) + bit * wire.bitTime;
            if (at >= from) {
                edge = at;
                return true;
            }
        }
    }
    return false;
}

void TerminalReceiver::decode(double knownUntil) {
    const bool hasParity = format_.parity != FrameFormat::Parity::None;
    const unsigned parityBit = 1 + format_.dataBits;
    // Counting the start bit as 0, 8 data bits put the stop bit at 9 without parity and at 10 with
    // it.
    const unsigned stopBit = parityBit + (hasParity ? 1 : 0);
    double edge = 0;
    while (nextFallingEdge(hunt_, edge)) {
        const auto sample = [&](unsigned bit) { return level(edge + (bit + 0.5) * bitTime_); };
        const double stopSample = edge + (stopBit + 0.5) * bitTime_;
        // hunt_ stays put, so the next call finds the same edge again with more of the line known.
        if (stopSample > knownUntil) break;  // the rest of it is not on the wire yet
        if (sample(0) != 0) {
            hunt_ = edge + 0.5 * bitTime_;  // a glitch, not a start bit
            continue;
        }
        uint32_t data = 0;
        for (unsigned bit = 0; bit < format_.dataBits; ++bit) {
            data |= static_cast<uint32_t>(sample(bit + 1)) << bit;
        }
        const int parity = hasParity ? sample(parityBit) : 0;
        const int stop = sample(stopBit);
        // For example, a 0x00 sent at half the terminal's rate, 8 data bits and no parity, holds
        // the line low for 18 of its bit times; all ten samples are low and one break is counted.
        if (data == 0 && parity == 0 && stop == 0) {
            ++errors_.breaks;
        } else if (hasParity && parity != static_cast<int>(format_.parityBit(data))) {
            ++errors_.parity;
        } else if (stop == 0) {
            ++errors_.framing;
        }
        output_(static_cast<uint8_t>(data));
        hunt_ = stopSample;
    }
    while (!frames_.empty() && static_cast<double>(frames_.front().end()) <= hunt_) frames_.pop_front();
}

void TerminalReceiver::frame(const Uart::Frame &frame, unsigned frameBits) {
    const double bitTime = static_cast<double>(frame.end - frame.start) / frameBits;
    frames_.push_back(Wire{frame.start, bitTime, frameBits, FrameFormat::ofLcrh(frame.lcrh).levels(frame.byte)});
    decode(static_cast<double>(frame.end));
}

// With no limit on the stop sample, a character cut short by the last frame's end is completed
// from the idle high line.
void TerminalReceiver::flush() { decode(INFINITY); }

}  // namespace boardsim
