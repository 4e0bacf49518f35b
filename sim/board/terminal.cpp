#include "board/terminal.h"

#include <cmath>

namespace boardsim {

namespace {

// The line levels of one frame in UART format `lcrh`, bit 0 first.
uint32_t frameLevels(uint8_t byte, uint32_t lcrh, unsigned frameBits) {
    const unsigned dataBits = 5 + ((lcrh >> 5) & 3);
    const uint32_t data = byte & ((1u << dataBits) - 1);
    uint32_t levels = data << 1;  // the start bit is 0
    unsigned next = 1 + dataBits;
    if (lcrh & Uart::kLcrhPen) {
        bool parity;
        if (lcrh & Uart::kLcrhSps) {
            parity = !(lcrh & Uart::kLcrhEps);  // stick parity: 1 with EPS clear
        } else {
            const bool odd = __builtin_popcount(data) & 1;
            parity = (lcrh & Uart::kLcrhEps) ? odd : !odd;  // even: total ones even
        }
        levels |= static_cast<uint32_t>(parity) << next++;
    }
    for (; next < frameBits; ++next) levels |= 1u << next;  // stop bits
    return levels;
}

}  // namespace

TerminalReceiver::TerminalReceiver(uint32_t baud, Output output)
    : bitTime_(static_cast<double>(kPicosPerSecond) / baud), output_(std::move(output)) {}

int TerminalReceiver::level(double t) const {
    for (const Wire &wire : frames_) {
        if (t < static_cast<double>(wire.start)) return 1;  // idle before it
        const double bit = (t - static_cast<double>(wire.start)) / wire.bitTime;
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
    double edge = 0;
    while (nextFallingEdge(hunt_, edge)) {
        const auto sample = [&](unsigned bit) { return level(edge + (bit + 0.5) * bitTime_); };
        const double stopSample = edge + 9.5 * bitTime_;
        if (stopSample > knownUntil) break;  // the rest of it is not on the wire yet
        if (sample(0) != 0) {
            hunt_ = edge + 0.5 * bitTime_;  // a glitch, not a start bit
            continue;
        }
        uint8_t byte = 0;
        for (unsigned bit = 0; bit < 8; ++bit) byte |= static_cast<uint8_t>(sample(bit + 1) << bit);
        output_(sample(9) ? byte : 0);
        hunt_ = stopSample;
    }
    while (!frames_.empty() && static_cast<double>(frames_.front().end()) <= hunt_) frames_.pop_front();
}

void TerminalReceiver::frame(const Uart::Frame &frame, unsigned frameBits) {
    const double bitTime = static_cast<double>(frame.end - frame.start) / frameBits;
    frames_.push_back(Wire{frame.start, bitTime, frameBits, frameLevels(frame.byte, frame.lcrh, frameBits)});
    decode(static_cast<double>(frame.end));
}

void TerminalReceiver::flush() { decode(INFINITY); }

}  // namespace boardsim
