// UART0's line on its own: frames fed in as they leave the pin, bytes out
// as the terminal at the far end reads them. The bytes expected at a
// mismatched rate are worked out from the bit timing by hand (8N1, the
// terminal sampling the middle of each of its own bits).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "board/uart_line.h"

namespace boardsim {
namespace {

constexpr uint32_t kTerminalBaud = 115200;
constexpr uint32_t k8N1 = 3u << 5;  // 8 data bits, no parity, one stop bit

struct Sent {
    uint8_t byte;
    double baud;
    double gapBits = 0;  // idle line before it, in its own bits
};

struct LineCase {
    const char *name;
    std::vector<Sent> frames;
    std::string terminal;  // what the terminal reads
    unsigned warnings;
};

TEST(UartLine, TheTerminalReadsWhatItsReceiverDecodes) {
    const LineCase cases[] = {
        {"at the terminal's rate", {{'O', 115200}, {'K', 115200}}, "OK", 0},
        {"2 % off: within what a receiver tolerates", {{'O', 117504}, {'K', 117504}}, "OK", 0},
        // Half the rate: the start bit lasts two of the terminal's bits, so
        // the terminal reads it as data bit 0 too; 0xFF becomes 0xFE, frame
        // after frame.
        {"half the rate, back to back", {{0xFF, 57600}, {0xFF, 57600}}, "\xFE\xFE", 1},
        // Twice the rate: 0xFE's frame ends after five of the terminal's
        // bits. Apart, each reads as 0xFF (the stop bit and idle line fill
        // the rest); back to back, the next frame's start bit and data bit
        // 0 are read as data bit 4 of the first, and the second frame is
        // inside the first one's bit times: one byte, 0xEF.
        {"twice the rate, apart", {{0xFE, 230400}, {0xFE, 230400, 20}}, "\xFF\xFF", 1},
        {"twice the rate, back to back", {{0xFE, 230400}, {0xFE, 230400}}, "\xEF", 1},
        // A frame at the right rate while the terminal is still inside the
        // bit times of a mismatched one is read by the terminal too: 0xFE
        // at twice the rate and then 'A' at the right rate read as 0x2F
        // (0xFE's d2, d4, d6 and stop bit, 'A's start bit, d0, d1, d2; the
        // stop bit falls on 'A's data bit 3, low: a framing error, the byte
        // delivered as read) and, from the next falling edge (before 'A's
        // data bit 7), 0xFF.
        {"the right rate inside a wrong one", {{0xFE, 230400}, {'A', 115200}}, "\x2F\xFF", 1},
        {"the right rate again", {{'O', 115200}, {0xFE, 230400}, {'A', 115200}}, "O\x2F\xFF", 1},
        // Once the terminal is done with a wrong frame, the right rate reads
        // straight again.
        {"the right rate after a wrong one", {{0xFF, 57600}, {'A', 115200}}, "\xFE" "A", 1},
    };
    for (const LineCase &c : cases) {
        SCOPED_TRACE(c.name);
        std::string terminal;
        std::vector<std::string> warnings;
        UartLine line(
            kTerminalBaud, [&terminal](uint8_t byte) { terminal += static_cast<char>(byte); },
            [&warnings](const std::string &text) { warnings.push_back(text); });
        double at = 1e6;  // ps
        for (const Sent &sent : c.frames) {
            const double bit = kPicosPerSecond / sent.baud;
            at += sent.gapBits * bit;
            const auto start = static_cast<Picos>(at);
            at += 10 * bit;
            line.frame(Uart::Frame{sent.byte, start, static_cast<Picos>(at), k8N1});
        }
        line.flush();
        EXPECT_EQ(terminal, c.terminal);
        EXPECT_EQ(warnings.size(), c.warnings);
        if (!warnings.empty()) {
            EXPECT_NE(warnings[0].find("terminal reads at 115200 baud"), std::string::npos)
                << warnings[0];
        }
    }
}

}  // namespace
}  // namespace boardsim
