// How a run ends: every limit holds whatever the guest does, a query costs
// its time unless it is spun on, and what a CI step asserts on UART0's text.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "board_run.h"
#include "board/grammar.h"
#include "board/text_watch.h"

namespace boardsim {
namespace {

using simtest::productImage;
using simtest::runImage;
using simtest::SimRun;

constexpr Picos kMillisecond = kPicosPerSecond / 1000;

ElfImage fixture(const char *name) { return readElf(std::string(FIXTURE_DIR) + "/" + name + ".elf"); }

// A guest that returns into a ROM stub calls it for ever; the duration and
// a stop request still end the run, and the trace stays as long as the run.
TEST(RunLimits, ARomStubLoopEndsAtTheDurationAndOnRequest) {
    const ElfImage image = fixture("rom_stub_return");
    BoardOptions options;
    options.duration = 20 * kMillisecond;
    options.traceRegisters = false;  // ROM calls only
    const SimRun timed = runImage(image, options, true);
    EXPECT_EQ(timed.result.reason, StopReason::Duration);
    EXPECT_EQ(timed.result.exitCode, 0);
    EXPECT_EQ(timed.stats.simulated, options.duration);
    // One line per call; each costs its cycles at 16 MHz.
    const uint64_t calls = timed.stats.romCalls.at("SysCtlPeripheralPresent");
    EXPECT_LE(calls, options.duration / Clock::cyclesAt(kRomCallCycles, kPioscHz) + 1);
    EXPECT_EQ(static_cast<uint64_t>(std::count(timed.trace.begin(), timed.trace.end(), '\n')),
              calls);

    Board board(BoardOptions{});  // no duration: only the request ends it
    board.load(image);
    std::thread stopper([&board] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        board.requestStop();
    });
    const RunResult stopped = board.run();
    stopper.join();
    EXPECT_EQ(stopped.reason, StopReason::Interrupted);
    EXPECT_EQ(stopped.exitCode, 0);
}

// A query answering 0 costs its few cycles when asked once or between other
// work; only spinning on it skips time.
TEST(RunLimits, AQueryAskedOnceCostsItsCycles) {
    const ElfImage image = fixture("query_once");
    BoardOptions options;
    options.duration = kPicosPerSecond;
    options.hangTimeout = 20 * kMillisecond;
    options.warn = [](const std::string &) {};
    Board board(options);
    board.load(image);
    Picos before = 0;
    Picos after = 0;
    board.onReach(image.findSymbol("BeforeQuery")->value, [&] { before = board.clock().now(); });
    board.onReach(image.findSymbol("AfterQuery")->value, [&] { after = board.clock().now(); });
    const RunResult result = board.run();
    ASSERT_GT(after, before);
    EXPECT_LE(after - before, Clock::cyclesAt(kRomCallCycles + 20, kPioscHz));

    // The loop with other work between its queries ends as a wait that
    // never ends, having asked the query at its own pace.
    EXPECT_EQ(result.reason, StopReason::Hang);
    EXPECT_NE(result.diagnosis.find("SysCtlPeripheralReady(0xf0001802) has answered 0 for 0.020 s"),
              std::string::npos)
        << result.diagnosis;
    EXPECT_GT(board.stats().romCalls.at("SysCtlPeripheralReady"), 100u);
}

TEST(RunLimits, AHangTimeoutAsLongAsTimeItselfNeverWraps) {
    BoardOptions options;
    options.duration = 50 * kMillisecond;
    options.hangTimeout = kNever;
    const SimRun run = runImage(fixture("hang_varying_registers"), options);
    EXPECT_EQ(run.result.reason, StopReason::Duration) << run.result.diagnosis;
    EXPECT_EQ(run.stats.simulated, options.duration);
}

TEST(RunLimits, LinesThatNoCharacterCanMeetEndTheRun) {
    BoardOptions options;
    options.lines = 4;
    options.hangTimeout = 20 * kMillisecond;
    // Its TX pin is not routed: every character is lost before the wire.
    const SimRun run = runImage(fixture("uart_pins_no_den"), options);
    EXPECT_EQ(run.result.reason, StopReason::Silent);
    EXPECT_EQ(run.result.exitCode, 3);
    for (const char *part : {"boardsim: --lines 4 cannot be met: no character has left UART0 for 0.02",
                             "(0 lines so far; --hang-timeout sets how long to wait)\n"}) {
        EXPECT_NE(run.result.diagnosis.find(part), std::string::npos) << run.result.diagnosis;
    }
    EXPECT_LT(run.stats.simulated, 40 * kMillisecond);
}

struct WatchCase {
    std::vector<std::string> expect;
    std::vector<std::string> failOn;
    Picos timeout;
    StopReason reason;
    int exitCode;
    std::string serial;     // all of UART0's output
    std::string diagnosis;  // part of it
};

// The product prints "AIN0: 291\r\nAIN1: 2748\r\n" every pass.
TEST(RunWatch, ExpectFailOnAndTimeoutEndTheRunAtTheirCharacter) {
    const std::string pass = "AIN0: 291\r\nAIN1: 2748\r\n";
    const WatchCase cases[] = {
        {{"AIN0: 291\r\n", "AIN1: 2748\r\n"}, {}, 0, StopReason::Expected, 0, pass, ""},
        // In order: the second text must come after the first.
        {{"AIN1: 2748", "AIN0: 291"}, {}, 0, StopReason::Expected, 0, pass + "AIN0: 291", ""},
        {{}, {"2748"}, 0, StopReason::FailedOn, 1, "AIN0: 291\r\nAIN1: 2748",
         "--fail-on text '2748' appeared on UART0 at 0.00"},
        // A failure on the same character as the last expectation wins.
        {{"AIN1"}, {"AIN1"}, 0, StopReason::FailedOn, 1, "AIN0: 291\r\nAIN1", "'AIN1'"},
        {{"AIN0: 291", "AIN0: 292\r\n"}, {}, 10 * kMillisecond, StopReason::Timeout, 4, "",
         "'AIN0: 292\\r\\n' (--expect 2 of 2) had not appeared on UART0 by 0.010 s"},
        {{}, {}, 5 * kMillisecond, StopReason::Timeout, 0, "", ""},
    };
    for (const WatchCase &c : cases) {
        SCOPED_TRACE(c.serial);
        BoardOptions options;
        options.ain = {"291", "2748"};
        options.expect = c.expect;
        options.failOn = c.failOn;
        options.timeout = c.timeout;
        options.duration = kPicosPerSecond;
        const SimRun run = runImage(productImage(), options);
        EXPECT_EQ(run.result.reason, c.reason);
        EXPECT_EQ(run.result.exitCode, c.exitCode);
        if (!c.serial.empty()) {
            EXPECT_EQ(run.serial, c.serial);
        }
        if (c.diagnosis.empty()) {
            EXPECT_EQ(run.result.diagnosis, "");
        } else {
            EXPECT_NE(run.result.diagnosis.find(c.diagnosis), std::string::npos) << run.result.diagnosis;
        }
    }
}

TEST(RunWatch, AnyOtherEndBeforeTheExpectationsFails) {
    BoardOptions options;
    options.ain = {"291", "2748"};
    options.expect = {"AIN0: 4095"};
    options.lines = 2;
    const SimRun run = runImage(productImage(), options);
    EXPECT_EQ(run.result.reason, StopReason::Lines);
    EXPECT_EQ(run.result.exitCode, 4);
    EXPECT_NE(run.result.diagnosis.find("'AIN0: 4095' (--expect 1 of 1) had not appeared"),
              std::string::npos)
        << run.result.diagnosis;
}

TEST(RunWatch, TextsTakeEscapes) {
    const std::pair<std::string, std::string> good[] = {
        {"plain", "plain"}, {"a\\r\\nb", "a\r\nb"}, {"\\t\\\\", "\t\\"}, {"\\x41\\x7f", "A\x7f"}};
    for (const auto &[text, bytes] : good) EXPECT_EQ(unescapeText(text), bytes) << text;
    for (const char *bad : {"a\\", "\\q", "\\x4", "\\xg0"}) {
        EXPECT_THROW(unescapeText(bad), std::invalid_argument) << bad;
    }
    EXPECT_EQ(escapeText("a\r\n\x1b[2J\\"), "a\\r\\n\\x1b[2J\\\\");
}

}  // namespace
// The firmware reads the DWT's cycle counter: it stands still while
// DEMCR.TRCENA is clear (with a warning that says so) and then counts the
// loop's cycles, one an instruction, 2000 for 1000 passes of subs/bne, and
// the reads' own.
TEST(RunCycleCounter, TheFirmwareTimesALoopOnceTraceIsEnabled) {
    const SimRun run = runImage(fixture("cycle_counter"), BoardOptions{});
    EXPECT_EQ(run.result.reason, StopReason::Parked);  // its end: `for (;;)`
    const size_t still = run.serial.find("still 0\n");
    EXPECT_NE(still, std::string::npos) << run.serial;
    const size_t counted = run.serial.find("counted ");
    ASSERT_NE(counted, std::string::npos) << run.serial;
    const unsigned long cycles = std::stoul(run.serial.substr(counted + 8));
    EXPECT_GE(cycles, 2000u);
    EXPECT_LE(cycles, 2010u);
    ASSERT_EQ(run.warnings.size(), 1u);
    EXPECT_NE(run.warnings[0].find("DEMCR.TRCENA"), std::string::npos);
}

}  // namespace boardsim
