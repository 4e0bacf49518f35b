// UART0's line: what reaches the terminal when the pins are not routed or
// the rates differ, and what the firmware receives.
#include <gtest/gtest.h>

#include "board_run.h"
#include "board/terminal.h"

namespace boardsim {
namespace {

using simtest::runImage;
using simtest::SimRun;

constexpr Picos kMillisecond = kPicosPerSecond / 1000;

ElfImage fixture(const std::string &name) {
    return readElf(std::string(FIXTURE_DIR) + "/" + name + ".elf");
}

struct PinCase {
    const char *fixture;
    const char *warning;
};

TEST(UartPins, ATxPinNotRoutedKeepsTheLineIdle) {
    const PinCase cases[] = {
        {"uart_pins_no_clock",
         "uart0: characters sent are lost: PA1 (U0Tx) is not routed: GPIO port A's clock is off"},
        {"uart_pins_no_afsel",
         "uart0: characters sent are lost: PA1 (U0Tx) is not routed: AFSEL bit 1 is clear"},
        {"uart_pins_no_pctl",
         "uart0: characters sent are lost: PA1 (U0Tx) is not routed: PCTL bits 7:4 are 0, not 1"},
        {"uart_pins_no_den",
         "uart0: characters sent are lost: PA1 (U0Tx) is not routed: DEN bit 1 is clear"},
    };
    for (const PinCase &c : cases) {
        SCOPED_TRACE(c.fixture);
        BoardOptions options;
        options.duration = 10 * kMillisecond;
        const SimRun run = runImage(fixture(c.fixture), options);
        EXPECT_EQ(run.result.reason, StopReason::Duration) << run.result.diagnosis;
        EXPECT_EQ(run.result.exitCode, 0);
        EXPECT_EQ(run.serial, "");
        EXPECT_EQ(run.warnings, std::vector<std::string>{c.warning});
        // The UART keeps sending at its rate; the frames go nowhere.
        EXPECT_NEAR(static_cast<double>(run.stats.uartLost[0]), 0.010 * 11510.8, 2);
        EXPECT_EQ(run.stats.uartChars[0], 0u);
    }
}

// The low stretches of the frames of `text` sent 8N1: each is at least one
// bit at 9600 baud, twelve bits at 115200, so a terminal at 115200 sees
// each as a frame with a bad stop bit.
size_t lowStretches(const std::string &text) {
    size_t count = 0;
    for (unsigned char c : text) {
        int previous = 1;
        for (unsigned bit = 0; bit < 10; ++bit) {
            const int level = bit == 0 ? 0 : bit == 9 ? 1 : (c >> (bit - 1)) & 1;
            if (previous == 1 && level == 0) ++count;
            previous = level;
        }
    }
    return count;
}

TEST(TerminalBaud, A9600ConsoleOnA115200TerminalGivesFramingErrors) {
    BoardOptions options;
    options.duration = 50 * kMillisecond;
    const SimRun run = runImage(fixture("uart_9600"), options);
    EXPECT_EQ(run.result.exitCode, 0);
    EXPECT_EQ(run.warnings,
              std::vector<std::string>{"uart0 sends at 9600 baud but the terminal reads at 115200 "
                                       "baud (more than 2.5 % apart): the output is what the "
                                       "terminal decodes"});
    // 47 characters leave in 50 ms (1.04 ms each at 9600 baud, after the
    // set-up): "hello\n" eight times but the last line feed.
    std::string sent;
    for (int i = 0; i < 8; ++i) sent += "hello\n";
    sent.pop_back();
    EXPECT_EQ(run.serial, std::string(lowStretches(sent), '\0'));

    options.terminalBaud = 9600;
    const SimRun matched = runImage(fixture("uart_9600"), options);
    EXPECT_EQ(matched.serial, sent);
    EXPECT_TRUE(matched.warnings.empty());
}

TEST(TerminalBaud, RatesWithinTheToleranceAreExact) {
    struct RateCase {
        uint32_t terminal;
        bool warns;
    };
    // The product sends at 115108 baud. 4 % apart a receiver still gets
    // the bytes, but a real one is no longer reliable: a warning.
    for (const RateCase c : {RateCase{115200, false}, RateCase{113000, false},
                             RateCase{117500, false}, RateCase{120000, true}}) {
        SCOPED_TRACE(c.terminal);
        BoardOptions options;
        options.ain = {"291", "2748"};
        options.lines = 4;
        options.duration = kPicosPerSecond;
        options.terminalBaud = c.terminal;
        const SimRun run = runImage(simtest::productImage(), options);
        EXPECT_EQ(run.serial, "AIN0: 291\r\nAIN1: 2748\r\nAIN0: 291\r\nAIN1: 2748\r\n");
        EXPECT_EQ(run.warnings.size(), c.warns ? 1u : 0u);
    }
}

struct DecodeCase {
    const char *what;
    double uartBaud;
    uint32_t terminalBaud;
    std::string sent;  // back to back, 8N1
    std::string received;
};

TEST(TerminalBaud, TheReceiverDecodesTheBitTiming) {
    const DecodeCase cases[] = {
        // Each terminal bit spans two UART bits: the terminal samples the
        // odd ones. 0x00: start, d1, d3, d5, d7 (0), stop, idle (1) -> 0xF8.
        {"twice the terminal's rate, one frame", 230400, 115200, std::string(1, '\0'), "\xF8"},
        // 0xFF at twice the rate is a start bit of half a terminal bit:
        // high again at its middle, a glitch; nothing comes out.
        {"a start bit too short to sample", 230400, 115200, "\xFF", ""},
        {"4 % slow: the stop bit is still in place", 115200 * 0.96, 115200, "U", "U"},
        // 10 % slow: the stop sample falls on d7, which is 0; the byte
        // the data samples make (0xA5) is replaced.
        {"10 % slow: a framing error", 115200 * 0.9, 115200, "U", std::string(1, '\0')},
        // 6 % fast: the terminal's last data sample falls on the UART's
        // stop bit, and its stop sample on the idle line.
        {"6 % fast: the stop bit is read as bit 7", 115200 * 1.06, 115200, std::string(1, '\0'),
         "\x80"},
    };
    for (const DecodeCase &c : cases) {
        SCOPED_TRACE(c.what);
        std::string out;
        TerminalReceiver receiver(c.terminalBaud, [&out](uint8_t byte) { out += static_cast<char>(byte); });
        const Picos frame = static_cast<Picos>(10 * 1e12 / c.uartBaud);
        Picos start = kMillisecond;
        for (char byte : c.sent) {
            receiver.frame(Uart::Frame{static_cast<uint8_t>(byte), start, start + frame, 0x60}, 10);
            start += frame;
        }
        receiver.flush();
        EXPECT_EQ(out, c.received);
    }
}

// Runs uart_echo, putting `input` on UART0's RX line once the firmware
// waits for its first character (or at reset when `atReset`).
SimRun echo(const std::string &input, bool atReset) {
    const ElfImage image = fixture("uart_echo");
    SimRun run;
    BoardOptions options;
    options.duration = 20 * kMillisecond;
    options.warn = [&run](const std::string &text) { run.warnings.push_back(text); };
    Board board(options);
    board.setSerialSink([&run](uint8_t byte) { run.serial += static_cast<char>(byte); });
    board.load(image);
    const auto send = [&board, input] {
        for (char c : input) board.uart(0).queueReceive(static_cast<uint8_t>(c));
    };
    bool sent = false;
    if (atReset) {
        send();
        sent = true;
    }
    board.onReach(image.findSymbol("WaitForCharacter")->value, [&] {
        if (!sent) send();
        sent = true;
    });
    run.result = board.run();
    run.stats = board.stats();
    return run;
}

TEST(UartReceive, TheFirmwareReadsWhatArrivesOnTheRxLine) {
    const SimRun run = echo("echo me", false);
    EXPECT_EQ(run.result.exitCode, 0) << run.result.diagnosis;
    EXPECT_EQ(run.serial, "echo me");
    EXPECT_TRUE(run.warnings.empty());
    EXPECT_EQ(run.stats.uart0Received, 7u);
    EXPECT_EQ(run.stats.uart0ReceiveLost, 0u);
}

TEST(UartReceive, CharactersBeforeTheReceiverIsOnAreLost) {
    const SimRun run = echo("early", true);
    EXPECT_EQ(run.serial, "");
    EXPECT_EQ(run.warnings, std::vector<std::string>{"uart0: characters received are lost: the UART "
                                                     "is disabled (CTL.UARTEN clear)"});
    EXPECT_EQ(run.stats.uart0ReceiveLost, 5u);
}

}  // namespace
}  // namespace boardsim
