/*
 * Converts a frame format between register bits, three-character text and line levels. levels()
 * packs a frame into an integer with the first bit sent at bit 0, and read() samples such an
 * integer in its own format, so a mismatch between the two ends shows up as altered data or error
 * flags. Both take the parity rule from parityBit().
 */
#include "chip/uart_frame.h"

#include <bit>
#include <cctype>

namespace boardsim {

namespace {

constexpr uint32_t kLcrhPen = 1u << 1;
constexpr uint32_t kLcrhEps = 1u << 2;
constexpr uint32_t kLcrhStp2 = 1u << 3;
constexpr uint32_t kLcrhSps = 1u << 7;
constexpr unsigned kWlenShift = 5;

// Indexed by Parity's numeric value in name() and searched by parse(), so the order must match the
// enum.
constexpr char kParityLetters[] = {'N', 'O', 'E', 'M', 'S'};

}  // namespace

std::string FrameFormat::name() const {
    std::string text;
    text += static_cast<char>('0' + dataBits);
    text += kParityLetters[static_cast<unsigned>(parity)];
    text += static_cast<char>('0' + stopBits);
    return text;
}

// Counts every one in `data`, so callers must first cut it to dataBits.
bool FrameFormat::parityBit(uint32_t data) const {
    const bool odd = (std::popcount(data) & 1) != 0;
    switch (parity) {
        case Parity::Odd: return !odd;  // the ones, parity bit included, are odd
        case Parity::Even: return odd;  // ... even
        case Parity::Mark: return true;
        case Parity::Space:
        case Parity::None: break;
    }
    return false;
}

uint32_t FrameFormat::levels(uint8_t byte) const {
    // Higher bits would spill into the parity and stop positions.
    const uint32_t data = byte & ((1u << dataBits) - 1);
    uint32_t levels = data << 1;  // the start bit is 0
    unsigned next = 1 + dataBits;
    // For 7E1 and 0x41 the parity bit 8 is 0 and the stop bit is 9, giving 0x282.
    if (parity != Parity::None) levels |= static_cast<uint32_t>(parityBit(data)) << next++;
    for (; next < bits(); ++next) levels |= 1u << next;  // stop bits
    return levels;
}

FrameFormat::Read FrameFormat::read(uint32_t levels, unsigned bits) const {
    // Past the frame's end the line idles at 1: 0x41 sent as 7N1 reads in 8N1 as 0xC1 without
    // error.
    const auto level = [levels, bits](unsigned bit) { return bit >= bits || ((levels >> bit) & 1); };
    Read out;
    uint32_t data = 0;
    for (unsigned bit = 0; bit < dataBits; ++bit) data |= static_cast<uint32_t>(level(1 + bit)) << bit;
    out.data = static_cast<uint8_t>(data);
    const bool hasParity = parity != Parity::None;
    const bool parityLevel = hasParity && level(1 + dataBits);
    const bool stop = level(1 + dataBits + (hasParity ? 1 : 0));
    // A break also sets framing, and parity too under Odd or Mark.
    out.brk = data == 0 && !parityLevel && !stop;
    out.parity = hasParity && parityLevel != parityBit(data);
    out.framing = !stop;
    return out;
}

FrameFormat FrameFormat::ofLcrh(uint32_t lcrh) {
    FrameFormat format;
    format.dataBits = 5 + ((lcrh >> kWlenShift) & 3);
    format.stopBits = (lcrh & kLcrhStp2) ? 2 : 1;
    // With PEN clear, EPS and SPS have no effect: 0x60 gives 8N1, 0x66 gives 8E1.
    if (lcrh & kLcrhPen) {
        if (lcrh & kLcrhSps) {
            format.parity = (lcrh & kLcrhEps) ? Parity::Space : Parity::Mark;
        } else {
            format.parity = (lcrh & kLcrhEps) ? Parity::Even : Parity::Odd;
        }
    }
    return format;
}

std::optional<FrameFormat> FrameFormat::parse(std::string_view text) {
    if (text.size() != 3) return std::nullopt;
    FrameFormat format;
    if (text[0] < '5' || text[0] > '8') return std::nullopt;
    format.dataBits = static_cast<unsigned>(text[0] - '0');
    // toupper is undefined for negative values other than EOF, hence the unsigned cast.
    const char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(text[1])));
    bool known = false;
    for (unsigned i = 0; i < std::size(kParityLetters); ++i) {
        if (kParityLetters[i] == letter) {
            format.parity = static_cast<Parity>(i);
            known = true;
        }
    }
    if (!known) return std::nullopt;
    if (text[2] != '1' && text[2] != '2') return std::nullopt;
    format.stopBits = static_cast<unsigned>(text[2] - '0');
    return format;
}

}  // namespace boardsim
