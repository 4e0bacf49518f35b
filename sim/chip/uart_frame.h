// A UART character frame's format on the wire: 5 to 8 data bits sent least
// significant first, no parity or odd, even or stick parity, one or two stop
// bits, after a start bit. Both ends of a line have one: the UART from its
// line-control register, the terminal at the far end from --terminal-frame.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace boardsim {

struct FrameFormat {
    // Mark and Space are stick parity: the parity bit is always 1 or 0.
    enum class Parity : uint8_t { None, Odd, Even, Mark, Space };

    unsigned dataBits = 8;
    Parity parity = Parity::None;
    unsigned stopBits = 1;

    bool operator==(const FrameFormat &) const = default;

    // Start bit, data bits, parity bit and stop bits.
    unsigned bits() const { return 1 + dataBits + (parity != Parity::None ? 1 : 0) + stopBits; }
    // "8N1", "7E1", "8O2", "8M1" (mark), "8S1" (space).
    std::string name() const;
    // The line levels of the frame of `byte` (its low dataBits bits), bit k
    // of the result being the line during bit k: the start bit 0, the stop
    // bits 1.
    uint32_t levels(uint8_t byte) const;
    // The parity bit a frame of `data` carries (for Parity::None: unused).
    bool parityBit(uint32_t data) const;

    // What a receiver in this format reads of a frame with line levels
    // `levels` and `bits` bits long (levels() of another format), sent at
    // its own rate, the line idle after it: the data bits it samples, and
    // whether its stop bit was low (framing), its parity bit wrong, or every
    // sample low (a break). Only the first stop bit is checked.
    struct Read {
        uint8_t data = 0;
        bool framing = false;
        bool parity = false;
        bool brk = false;
    };
    Read read(uint32_t levels, unsigned bits) const;

    // The format a UART's LCRH selects: WLEN (bits 6:5) 5-8 data bits, PEN
    // (bit 1) parity, EPS (bit 2) even, SPS (bit 7) stick parity (1 with EPS
    // clear, 0 with it set), STP2 (bit 3) two stop bits.
    static FrameFormat ofLcrh(uint32_t lcrh);
    // "8N1" and the like: data bits 5-8, parity N, E, O, M (mark: stick 1)
    // or S (space: stick 0), either case, stop bits 1 or 2. nullopt if
    // `text` is not one.
    static std::optional<FrameFormat> parse(std::string_view text);
};

}  // namespace boardsim
