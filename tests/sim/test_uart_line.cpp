// UART0's line: what reaches the terminal when the pins are not routed or
// the rates differ, and what the firmware receives.
#include <gtest/gtest.h>

#include "board_run.h"
#include "board/terminal.h"
#include "chip/uart_frame.h"

#include <algorithm>
#include <bit>
#include <cctype>
#include <optional>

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

// Routed, then undone by a write while the firmware sends: what went out
// before reaches the terminal, and from the write on nothing does. The
// pins' verdict is kept between writes, so this is the write to the port
// or to system control (the port's clock) making it look again.
TEST(UartPins, AWriteThatUndoesTheRouteStopsTheCharactersAfterIt) {
    const PinCase cases[] = {
        {"uart_pins_no_clock_later",
         "uart0: characters sent are lost: PA1 (U0Tx) is not routed: GPIO port A's clock is off"},
        {"uart_pins_no_afsel_later",
         "uart0: characters sent are lost: PA1 (U0Tx) is not routed: AFSEL bit 1 is clear"},
    };
    for (const PinCase &c : cases) {
        SCOPED_TRACE(c.fixture);
        BoardOptions options;
        options.duration = 30 * kMillisecond;
        const SimRun run = runImage(fixture(c.fixture), options);
        EXPECT_EQ(run.result.exitCode, 0) << run.result.diagnosis;
        EXPECT_EQ(run.warnings, std::vector<std::string>{c.warning});
        // Whole lines of the text and then nothing: the FIFO's last
        // characters at the write are lost with the rest.
        const std::string line = "routed, so this reaches the terminal\n";
        ASSERT_GE(run.serial.size(), line.size());
        EXPECT_EQ(run.serial.substr(0, line.size()), line);
        EXPECT_EQ(run.serial.find("ok"), std::string::npos);
        EXPECT_EQ(run.stats.uartChars[0], run.serial.size());
        EXPECT_GT(run.stats.uartLost[0], 100u);
    }
}

// A snapshot taken while the pins were routed and restored after a write
// undid them routes as it did then: whatever the restore brings back, the
// characters that went out the first time go out again, and those that
// were lost are lost again. (The pins' verdict is kept between writes; a
// restore is no write.)
TEST(UartPins, ARunFromARestoredSnapshotRoutesAsTheFirstTime) {
    BoardOptions options;
    Board board(options);
    board.load(fixture("uart_pins_no_afsel_later"));
    board.begin();
    std::vector<std::shared_ptr<const Board::Snapshot>> snapshots;
    for (int slice = 0; slice < 40 && !board.runSlice(false); ++slice) {
        snapshots.push_back(board.save(snapshots.empty() ? nullptr : snapshots.back().get()));
    }
    const uint64_t end = board.position();
    const Stats first = board.stats();
    ASSERT_GT(first.uartChars[0], 100u);  // the text went out
    ASSERT_GT(first.uartLost[0], 0u);     // and after the undoing, nothing
    board.setReplaying(true);
    for (size_t i = 0; i < snapshots.size(); ++i) {
        SCOPED_TRACE("from snapshot " + std::to_string(i));
        board.restore(*snapshots[i]);
        board.setPositionLimit(end);
        for (int slice = 0; slice < 200 && board.position() < end; ++slice) ASSERT_FALSE(board.runSlice(false));
        board.setPositionLimit(std::nullopt);
        const Stats again = board.stats();
        EXPECT_EQ(again.uartChars[0], first.uartChars[0]);
        EXPECT_EQ(again.uartLost[0], first.uartLost[0]);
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
    uint32_t lcrh;  // the UART's format
    uint32_t terminalBaud;
    const char *terminalFrame;
    std::string sent;  // back to back
    std::string received;
    TerminalReceiver::Errors errors;
};

constexpr uint32_t k8N1 = 0x60;
constexpr uint32_t k7N1 = 0x40;
constexpr uint32_t k5N1 = 0x00;
constexpr uint32_t kPen = 0x02;
constexpr uint32_t kEps = 0x04;
constexpr uint32_t kStp2 = 0x08;
constexpr uint32_t kSps = 0x80;

TEST(TerminalBaud, TheReceiverDecodesTheBitTiming) {
    const std::string nul(1, '\0');
    const DecodeCase cases[] = {
        // Each terminal bit spans two UART bits: the terminal samples the
        // odd ones. 0x00: start, d1, d3, d5, d7 (0), stop, idle (1) -> 0xF8.
        {"twice the terminal's rate, one frame", 230400, k8N1, 115200, "8N1", nul, "\xF8", {}},
        // Back to back: the first terminal frame's data samples reach into
        // the second UART frame (its stop bit gives d3), its stop sample
        // lands on that frame's stop bit; the hunt from there finds the
        // third frame's start, whose stop bit and the idle line give 0xF8.
        {"twice the rate, three frames back to back", 230400, k8N1, 115200, "8N1",
         std::string(3, '\0'), "\x08\xF8", {}},
        // 0xFF at twice the rate is a start bit of half a terminal bit:
        // high again at its middle, a glitch; nothing comes out.
        {"a start bit too short to sample", 230400, k8N1, 115200, "8N1", "\xFF", "", {}},
        {"4 % slow: the stop bit is still in place", 115200 * 0.96, k8N1, 115200, "8N1", "U", "U",
         {}},
        // 10 % slow: the stop sample falls on d7, which is 0: the byte the
        // data samples make (0xA5) comes out with a framing error.
        {"10 % slow: a framing error", 115200 * 0.9, k8N1, 115200, "8N1", "U", "\xA5", {1, 0, 0}},
        // 6 % fast: the terminal's last data sample falls on the UART's
        // stop bit, and its stop sample on the idle line.
        {"6 % fast: the stop bit is read as bit 7", 115200 * 1.06, k8N1, 115200, "8N1", nul, "\x80",
         {}},
        // Half the rate: nine UART bits low are eighteen terminal bits, so
        // every sample of the terminal's frame is low, its stop bit too.
        {"half the rate: a break", 57600, k8N1, 115200, "8N1", nul, nul, {0, 0, 1}},
        // Formats at the same rate. 7N1 'A' (0x41): the terminal's d7 is
        // the UART's stop bit (1), its stop sample the idle line.
        {"7N1 into 8N1", 115200, k7N1, 115200, "8N1", "A", "\xC1", {}},
        // Back to back, the second frame's start bit is the terminal's stop
        // sample (a framing error); the hunt from there takes the falling
        // edge after d0 for a start bit: d2-d5, d6, stop and idle -> 0xF0.
        {"7N1 into 8N1, two frames", 115200, k7N1, 115200, "8N1", "AA", "\xC1\xF0", {1, 0, 0}},
        {"5N1 into 8N1: stop and idle fill the top bits", 115200, k5N1, 115200, "8N1", "a", "\xE1",
         {}},
        // 8E1 'A' has two ones: its parity bit, 0, is the terminal's stop.
        {"8E1 into 8N1: the parity bit as the stop bit", 115200, k8N1 | kPen | kEps, 115200, "8N1",
         "A", "A", {1, 0, 0}},
        // 8N1's stop bit (1) where 8E1 wants the parity of 'A', 0.
        {"8N1 into 8E1: a parity error", 115200, k8N1, 115200, "8E1", "A", "A", {0, 1, 0}},
        {"8N1 into 8E1: 'C' has odd ones, so a 1 is its even parity", 115200, k8N1, 115200, "8E1",
         "C", "C", {}},
        {"8O1 into 8O1", 115200, k8N1 | kPen, 115200, "8O1", "A", "A", {}},
        {"8O1 into 8E1", 115200, k8N1 | kPen, 115200, "8E1", "A", "A", {0, 1, 0}},
        // Stick parity: SPS with EPS clear sends 1 (mark), with EPS set 0.
        {"mark into space", 115200, k8N1 | kPen | kSps, 115200, "8S1", "A", "A", {0, 1, 0}},
        {"mark into mark", 115200, k8N1 | kPen | kSps, 115200, "8M1", "A", "A", {}},
        {"space into even, for a byte whose even parity is 0", 115200, k8N1 | kPen | kEps | kSps,
         115200, "8E1", "A", "A", {}},
        {"space into even, for one whose even parity is 1", 115200, k8N1 | kPen | kEps | kSps,
         115200, "8E1", "C", "C", {0, 1, 0}},
        // Back to back, the first frame's stop sample is the second's start
        // bit too: one error counted, the parity error. The hunt takes the
        // edge after the second frame's d0: d2-d7, stop and idle -> 0xD0,
        // whose even parity, 1, is the idle line.
        {"8N1 into 8E1, back to back: parity and framing, counted once", 115200, k8N1, 115200,
         "8E1", "AA", "A\xD0", {0, 1, 0}},
        // A NUL with its stop bit in place is no break.
        {"8N1 into 8N2: a NUL", 115200, k8N1, 115200, "8N2", nul, nul, {}},
        // A receiver checks only the first stop bit.
        {"8N2 into 8N1", 115200, k8N1 | kStp2, 115200, "8N1", "AB", "AB", {}},
        {"8N1 into 8N2", 115200, k8N1, 115200, "8N2", "AB", "AB", {}},
    };
    for (const DecodeCase &c : cases) {
        SCOPED_TRACE(c.what);
        std::string out;
        TerminalReceiver receiver(c.terminalBaud, *FrameFormat::parse(c.terminalFrame),
                                  [&out](uint8_t byte) { out += static_cast<char>(byte); });
        const unsigned bits = Uart::frameBitsFor(c.lcrh);
        const Picos frame = static_cast<Picos>(bits * 1e12 / c.uartBaud);
        Picos start = kMillisecond;
        for (char byte : c.sent) {
            receiver.frame(Uart::Frame{static_cast<uint8_t>(byte), start, start + frame, c.lcrh}, bits);
            start += frame;
        }
        receiver.flush();
        EXPECT_EQ(out, c.received);
        EXPECT_EQ(receiver.errors().framing, c.errors.framing);
        EXPECT_EQ(receiver.errors().parity, c.errors.parity);
        EXPECT_EQ(receiver.errors().breaks, c.errors.breaks);
    }
}

TEST(TerminalFrame, FormatsByName) {
    struct NameCase {
        const char *text;
        std::optional<uint32_t> lcrh;  // the UART format it names; nullopt: refused
    };
    const NameCase cases[] = {
        {"8N1", k8N1}, {"7E1", k7N1 | kPen | kEps}, {"8O2", k8N1 | kPen | kStp2},
        {"5N1", k5N1}, {"6n1", 0x20}, {"8M1", k8N1 | kPen | kSps},
        {"8S1", k8N1 | kPen | kEps | kSps}, {"9N1", std::nullopt}, {"4N1", std::nullopt},
        {"8X1", std::nullopt}, {"8N3", std::nullopt}, {"8N", std::nullopt}, {"8N1 ", std::nullopt},
        {"", std::nullopt},
    };
    for (const NameCase &c : cases) {
        SCOPED_TRACE(c.text);
        const std::optional<FrameFormat> format = FrameFormat::parse(c.text);
        ASSERT_EQ(format.has_value(), c.lcrh.has_value());
        if (!format) continue;
        EXPECT_EQ(*format, FrameFormat::ofLcrh(*c.lcrh));
        std::string upper = c.text;
        upper[1] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper[1])));
        EXPECT_EQ(format->name(), upper);
        EXPECT_EQ(format->bits(), Uart::frameBitsFor(*c.lcrh));
    }
}

// Characters of `text` with an even number of ones: their even parity bit is 0.
size_t evenOnes(const std::string &text) {
    return static_cast<size_t>(std::count_if(text.begin(), text.end(), [](char c) {
        return std::popcount(static_cast<unsigned char>(c)) % 2 == 0;
    }));
}

TEST(TerminalFrame, TheConsolesFormatReachesTheWire) {
    enum class Expect { Clean, Garbled, FramingWhereParityIsLow, ParityEveryCharacter };
    struct FrameRunCase {
        const char *fixture;
        const char *terminal;
        Expect expect;
        const char *warning;  // nullptr: none
    };
    const FrameRunCase cases[] = {
        // 7-bit frames are a bit shorter than the terminal's: its d7 and
        // stop samples fall on the next frame, and the hunt after a framing
        // error takes an edge inside a frame for a start bit.
        {"uart_7n1", "8N1", Expect::Garbled,
         "uart0 sends 7N1 frames but the terminal reads 8N1 (--terminal-frame): the output is "
         "what the terminal decodes"},
        {"uart_7n1", "7N1", Expect::Clean, nullptr},
        // The parity bit is where 8N1 samples its stop bit.
        {"uart_8e1", "8N1", Expect::FramingWhereParityIsLow,
         "uart0 sends 8E1 frames but the terminal reads 8N1 (--terminal-frame): the output is "
         "what the terminal decodes"},
        {"uart_8e1", "8E1", Expect::Clean, nullptr},
        {"uart_8e1", "8O1", Expect::ParityEveryCharacter,
         "uart0 sends 8E1 frames but the terminal reads 8O1 (--terminal-frame): the output is "
         "what the terminal decodes"},
    };
    const std::string sent = "hello\nhello\nhello\n";
    for (const FrameRunCase &c : cases) {
        SCOPED_TRACE(std::string(c.fixture) + " on " + c.terminal);
        BoardOptions options;
        options.duration = 20 * kMillisecond;
        options.terminalFrame = *FrameFormat::parse(c.terminal);
        const SimRun run = runImage(fixture(c.fixture), options);
        EXPECT_EQ(run.result.exitCode, 0) << run.result.diagnosis;
        ASSERT_GE(run.serial.size(), sent.size());
        const std::string head = run.serial.substr(0, sent.size());
        const Stats &stats = run.stats;
        switch (c.expect) {
            case Expect::Clean:
                EXPECT_EQ(head, sent);
                EXPECT_EQ(stats.terminalFramingErrors + stats.terminalParityErrors, 0u);
                break;
            case Expect::Garbled:
                EXPECT_NE(head, sent);
                EXPECT_GT(stats.terminalFramingErrors, 0u);
                break;
            case Expect::FramingWhereParityIsLow:
                EXPECT_EQ(head, sent);  // the data bits are all in place
                EXPECT_EQ(stats.terminalFramingErrors, evenOnes(run.serial));
                EXPECT_EQ(stats.terminalParityErrors, 0u);
                break;
            case Expect::ParityEveryCharacter:
                EXPECT_EQ(head, sent);
                EXPECT_EQ(stats.terminalParityErrors, run.serial.size());
                EXPECT_EQ(stats.terminalFramingErrors, 0u);
                break;
        }
        EXPECT_EQ(stats.terminalBreaks, 0u);
        EXPECT_EQ(run.warnings, c.warning ? std::vector<std::string>{c.warning} : std::vector<std::string>{});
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

namespace boardsim {
namespace {

// The text is queued in the transmit FIFO at once and the core goes to sleep
// while its frames are still on the wire: a run that ends then, however long
// it slept, gives every character whose frame left by its end, and none that
// had not (about 87 us a character at 115200 baud 8N1).
TEST(RunEnd, AnEndWhileTheCoreSleepsGivesEveryFrameThatHasLeft) {
    struct EndCase {
        Picos duration;
        const char *serial;
    };
    const EndCase cases[] = {
        {1 * kMillisecond, "sleep\r\n"},
        {20 * kMillisecond, "sleep\r\n"},
    };
    for (const EndCase &c : cases) {
        BoardOptions options;
        options.duration = c.duration;
        const SimRun run = runImage(fixture("send_then_sleep"), options);
        EXPECT_EQ(run.result.reason, StopReason::Duration) << run.result.diagnosis;
        EXPECT_EQ(run.serial, c.serial) << toSeconds(c.duration) << " s";
    }
    // Part of the text: the run ends while its frames leave one by one.
    std::string previous;
    for (Picos end = 50 * kPicosPerMicrosecond; end < 1 * kMillisecond; end += 20 * kPicosPerMicrosecond) {
        BoardOptions options;
        options.duration = end;
        const SimRun run = runImage(fixture("send_then_sleep"), options);
        EXPECT_EQ(std::string("sleep\r\n").substr(0, run.serial.size()), run.serial);
        EXPECT_GE(run.serial.size(), previous.size());
        previous = run.serial;
    }
    EXPECT_EQ(previous, "sleep\r\n");
}

}  // namespace
}  // namespace boardsim
