// The firmware image end to end on the simulated board.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>

#include "../product_setup.h"
#include "board_run.h"
#include "../scratch_dir.h"

namespace boardsim {
namespace {

using simtest::SimRun;
using simtest::productImage;
using simtest::runImage;

constexpr Picos kMillisecond = kPicosPerSecond / 1000;

ElfImage fixture(const char *name) {
    return readElf(std::string(ADCSTREAM_TARGET_DIR) + "/tests/fixtures/" + name + ".elf");
}

BoardOptions constantInputs(const std::string &ain0, const std::string &ain1, uint64_t lines) {
    BoardOptions options;
    options.ain = {ain0, ain1};
    options.lines = lines;
    options.duration = 2 * kPicosPerSecond;  // a bound in case the lines never come
    return options;
}

std::string repeat(const std::string &text, unsigned times) {
    std::string out;
    for (unsigned i = 0; i < times; ++i) out += text;
    return out;
}

// Values of consecutive report lines for one input ("AIN0: " or "AIN1: ").
std::vector<int> samples(const std::string &serial, const std::string &label) {
    std::vector<int> out;
    const std::regex line(label + "([0-9]+)\r\n");
    for (auto it = std::sregex_iterator(serial.begin(), serial.end(), line);
         it != std::sregex_iterator(); ++it) {
        out.push_back(std::stoi((*it)[1]));
    }
    return out;
}

// The line's character rate at the divisors the firmware programs: 8N1 at
// IBRD 8, FBRD 44 from the 16 MHz oscillator.
double lineCharactersPerSecond() { return 16e6 / (16 * (8 + 44 / 64.0)) / 10; }

struct WireCase {
    const char *ain0;
    const char *ain1;
    const char *pass;  // the bytes of one pass on the wire
};

TEST(BoardEndToEnd, ConstantInputsGiveExactWireBytes) {
    const WireCase cases[] = {
        {"0V", "0V", "AIN0: 0\r\nAIN1: 0\r\n"},
        {"3.3V", "3.3V", "AIN0: 4095\r\nAIN1: 4095\r\n"},
        {"291", "2748", "AIN0: 291\r\nAIN1: 2748\r\n"},
        {"1234", "1234", "AIN0: 1234\r\nAIN1: 1234\r\n"},
        {"7", "4000", "AIN0: 7\r\nAIN1: 4000\r\n"},
        {"5V", "-1V", "AIN0: 4095\r\nAIN1: 0\r\n"},  // beyond the reference: clamped
    };
    for (const WireCase &c : cases) {
        SCOPED_TRACE(std::string(c.ain0) + " / " + c.ain1);
        const SimRun run = runImage(productImage(), constantInputs(c.ain0, c.ain1, 10));
        EXPECT_EQ(run.result.reason, StopReason::Lines) << run.result.diagnosis;
        EXPECT_EQ(run.result.exitCode, 0);
        EXPECT_EQ(run.serial, repeat(c.pass, 5));
        EXPECT_TRUE(run.warnings.empty());
    }
}

// The benchmark's comparison images print the same lines through newlib's
// printf family: library code full of register saves and restores, so the
// core's runs end and resume in many more places than in the product. A
// resume that lost the pc or a register shows as a fault or a wrong byte.
TEST(BoardEndToEnd, ComparisonImagesStreamTheSameBytesForASecond) {
    for (const char *name : {"bench_iprintf.elf", "bench_siprintf.elf"}) {
        SCOPED_TRACE(name);
        BoardOptions options = constantInputs("291", "2748", 0);
        options.duration = kPicosPerSecond;
        const SimRun run = runImage(readElf(std::string(ADCSTREAM_TARGET_DIR) + "/" + name), options);
        EXPECT_EQ(run.result.reason, StopReason::Duration) << run.result.diagnosis;
        ASSERT_GT(run.stats.lines, 800u);
        const std::string pass = "AIN0: 291\r\nAIN1: 2748\r\n";
        EXPECT_EQ(run.serial.substr(0, run.serial.size() - run.serial.size() % pass.size()),
                  repeat(pass, run.serial.size() / pass.size()));
    }
}

// A recorded input may leave the converter's range; the result clamps.
TEST(BoardEndToEnd, InputsOutsideTheReferenceClamp) {
    const std::filesystem::path dir = testutil::scratchDirectory("boardsim_board_");
    const std::string low = (dir / "minus_1V.csv").string();
    const std::string high = (dir / "plus_5V.csv").string();
    std::ofstream(low) << "time,ain0\n0,-1V\n1s,-1V\n";
    std::ofstream(high) << "time,ain1\n0,5V\n1s,5V\n";
    const SimRun run = runImage(productImage(), constantInputs("csv:" + low, "csv:" + high, 6));
    EXPECT_EQ(run.serial, repeat("AIN0: 0\r\nAIN1: 4095\r\n", 3));
}

TEST(BoardEndToEnd, SquareWaveSwitchesAtItsHalfPeriods) {
    // 10 Hz: 50 ms high, 50 ms low, sampled once per pass.
    BoardOptions options;
    options.ain = {"square:10Hz:0V:3.3V", "1000"};
    options.duration = 200 * kMillisecond;
    const SimRun run = runImage(productImage(), options);
    const std::vector<int> values = samples(run.serial, "AIN0: ");
    ASSERT_GT(values.size(), 80u);
    std::vector<std::pair<int, int>> runs;  // (value, length)
    for (int value : values) {
        ASSERT_TRUE(value == 0 || value == 4095) << value;
        if (runs.empty() || runs.back().first != value) runs.push_back({value, 0});
        ++runs.back().second;
    }
    ASSERT_GE(runs.size(), 4u);
    EXPECT_EQ(runs[0].first, 4095);
    // A pass takes 24 characters on the line while AIN0 reads 4095 and 21
    // while it reads 0; the first and last runs are cut by the start and the end.
    for (size_t i = 1; i + 1 < runs.size(); ++i) {
        const double passes = 0.050 * lineCharactersPerSecond() / (runs[i].first ? 24 : 21);
        EXPECT_NEAR(runs[i].second, passes, 1.5) << "run " << i;
    }
}

// Each pass samples AIN0 one conversion (1 µs) after the trigger takes effect
// and AIN1 one more after that; the trigger takes effect once the ROM call's
// cost has passed. The trace gives each trigger's call time.
TEST(BoardEndToEnd, SineIsSampledAtEachConversionTime) {
    const std::string ain0 = "sine:7Hz:0.2V:3.1V";
    const std::string ain1 = "sine:3Hz:1V:2V";
    BoardOptions options;
    options.ain = {ain0, ain1};
    options.duration = 300 * kMillisecond;
    const SimRun run = runImage(productImage(), options, true);
    const auto source0 = parseAnalogSource(ain0);
    const auto source1 = parseAnalogSource(ain1);

    std::vector<double> triggers;
    std::istringstream trace(run.trace);
    std::string line;
    while (std::getline(trace, line)) {
        if (line.find(" ADCProcessorTrigger(") != std::string::npos) triggers.push_back(std::stod(line));
    }
    const std::vector<int> values0 = samples(run.serial, "AIN0: ");
    const std::vector<int> values1 = samples(run.serial, "AIN1: ");
    ASSERT_GT(values1.size(), 100u);
    ASSERT_GE(triggers.size(), values1.size());
    const double start = toSeconds(Clock::cyclesAt(kRomCallCycles, 80000000));
    for (size_t i = 0; i < values1.size(); ++i) {
        const double t0 = triggers[i] + start + 1e-6;
        EXPECT_EQ(values0[i], static_cast<int>(voltsToCounts(source0->volts(t0)))) << "pass " << i;
        EXPECT_EQ(values1[i], static_cast<int>(voltsToCounts(source1->volts(t0 + 1e-6))))
            << "pass " << i;
    }
}

TEST(BoardEndToEnd, TriangleRisesThenFalls) {
    BoardOptions options;
    options.ain = {"1000", "triangle:0.5Hz:0V:3.3V"};
    options.duration = 2 * kPicosPerSecond;
    const SimRun run = runImage(productImage(), options);
    const std::vector<int> values = samples(run.serial, "AIN1: ");
    ASSERT_GT(values.size(), 500u);
    const auto peak = std::max_element(values.begin(), values.end());
    const double peakShare = static_cast<double>(peak - values.begin()) / values.size();
    EXPECT_NEAR(peakShare, 0.5, 0.01);
    EXPECT_GE(*peak, 4090);
    EXPECT_LE(values.front(), 10);
    EXPECT_TRUE(std::is_sorted(values.begin(), peak));
    EXPECT_TRUE(std::is_sorted(peak, values.end(), std::greater<int>()));
}

// The ROM calls of a trace, without their times.
std::vector<std::string> traceCalls(const std::string &trace) {
    std::vector<std::string> calls;
    std::istringstream in(trace);
    std::string line;
    while (std::getline(in, line)) calls.push_back(line.substr(line.find(' ') + 1));
    return calls;
}

TEST(BoardEndToEnd, TraceFilterChoosesRomCallsOrRegisterAccesses) {
    struct FilterCase {
        const char *what;
        bool rom;
        bool registers;
    };
    for (const FilterCase &c : {FilterCase{"ROM calls", true, false}, FilterCase{"registers", false, true}}) {
        SCOPED_TRACE(c.what);
        BoardOptions options = constantInputs("291", "2748", 2);
        options.traceRom = c.rom;
        options.traceRegisters = c.registers;
        const SimRun run = runImage(productImage(), options, true);
        size_t romLines = 0;
        std::vector<std::string> adcAccesses;
        for (const std::string &line : traceCalls(run.trace)) {
            if (line.starts_with("read ") || line.starts_with("write ")) {
                if (line.find(" adc0.") != std::string::npos) adcAccesses.push_back(line);
            } else {
                ++romLines;
            }
        }
        EXPECT_EQ(romLines > 0, c.rom);
        // The image's own accesses to ADC0 are ADCClockConfigSet's; the ROM
        // operations' accesses are not listed.
        const std::vector<std::string> clockConfig = {"write adc0.PC = 0x7", "write adc0.CC = 0x1"};
        EXPECT_EQ(adcAccesses, c.registers ? clockConfig : std::vector<std::string>());
    }
}

TEST(BoardEndToEnd, TraceShowsSetUpThenPasses) {
    const SimRun run = runImage(productImage(), constantInputs("291", "2748", 4), true);
    ASSERT_EQ(run.result.reason, StopReason::Lines);
    // The ROM operations without their results, and the firmware's own
    // register accesses but start-up's (CPACR): ADCClockConfigSet, which is
    // linked into the image, shows as its two register writes.
    std::vector<std::string> calls;
    std::vector<std::string> withoutResults;
    for (const std::string &line : traceCalls(run.trace)) {
        if (line.starts_with("read scs") || line.starts_with("write scs")) continue;
        calls.push_back(line);
        withoutResults.push_back(line.starts_with("write ") ? line : line.substr(0, line.find(" = ")));
    }
    std::vector<std::string> setUp = product_setup::kBeforeReady;
    setUp.insert(setUp.end(), product_setup::kReadyPolls.begin(), product_setup::kReadyPolls.end());
    for (const std::string &call : product_setup::kAfterReady) {
        if (call.starts_with("ADCClockConfigSet(0x40038000, 0x71, 0x1)")) {
            setUp.insert(setUp.end(), {"write adc0.PC = 0x7", "write adc0.CC = 0x1"});
        } else {
            setUp.push_back(call);
        }
    }
    ASSERT_GT(calls.size(), setUp.size());
    EXPECT_EQ(std::vector<std::string>(withoutResults.begin(), withoutResults.begin() + setUp.size()),
              setUp);
    // The ready delay has passed by the time each poll comes.
    EXPECT_EQ(calls[3], product_setup::kReadyPolls[0] + " = 0x1");
    EXPECT_EQ(calls[4], product_setup::kReadyPolls[1] + " = 0x1");

    // Then, per pass: trigger, status until it answers, clear, read, and the
    // 23 characters of the two lines.
    std::vector<std::string> pass = {"ADCProcessorTrigger(0x40038000, 0x1)"};
    size_t at = setUp.size();
    for (int p = 0; p < 2; ++p) {
        ASSERT_LT(at, calls.size());
        EXPECT_EQ(calls[at++], "ADCProcessorTrigger(0x40038000, 0x1)");
        // The pass takes two conversions; the first status poll comes
        // before they are done.
        EXPECT_EQ(calls[at++], "ADCIntStatus(0x40038000, 0x1, 0x0) = 0x0");
        while (at < calls.size() && calls[at] == "ADCIntStatus(0x40038000, 0x1, 0x0) = 0x0") ++at;
        ASSERT_LT(at + 3, calls.size());
        EXPECT_EQ(calls[at++], "ADCIntStatus(0x40038000, 0x1, 0x0) = 0x2");
        EXPECT_EQ(calls[at++], "ADCIntClear(0x40038000, 0x1)");
        EXPECT_EQ(calls[at++], "ADCSequenceDataGet(0x40038000, 0x1, 0x" +
                                   [&] {
                                       const std::string &c = calls[at];
                                       const size_t start = c.find(", 0x1, 0x") + 9;
                                       return c.substr(start, c.find(')') - start);
                                   }() +
                                   ") = 0x2");
        for (char c : std::string("AIN0: 291\r\nAIN1: 2748\r\n")) {
            const std::string shown = c == '\r' ? "\\r" : c == '\n' ? "\\n" : std::string(1, c);
            char expected[48];
            std::snprintf(expected, sizeof expected, "UARTCharPut(0x4000c000, 0x%x '%s')",
                          static_cast<unsigned char>(c), shown.c_str());
            ASSERT_LT(at, calls.size());
            EXPECT_EQ(calls[at++], expected);
        }
    }
}

TEST(BoardEndToEnd, PassRateIsWhatTheLineAllows) {
    // Two four-digit values: 24 characters a pass.
    BoardOptions options;
    options.ain = {"1000", "2000"};
    options.duration = 2 * kPicosPerSecond;
    const SimRun run = runImage(productImage(), options);
    ASSERT_EQ(run.result.reason, StopReason::Duration);
    const double passesPerSecond = run.stats.lines / 2.0 / toSeconds(run.stats.simulated);
    const double allowed = lineCharactersPerSecond() / 24;
    EXPECT_NEAR(passesPerSecond / allowed, 1.0, 0.005);
    EXPECT_NEAR(run.stats.uart0Baud, 16e6 / (16 * (8 + 44 / 64.0)), 1e-6);
    EXPECT_EQ(run.stats.uart0FrameBits, 10u);
    // The firmware waits for the line most of the time.
    EXPECT_GT(toSeconds(run.stats.txFifoWait) / toSeconds(run.stats.simulated), 0.9);
}

TEST(BoardEndToEnd, ReadyDelayChangesTimingNotOutput) {
    BoardOptions quick = constantInputs("291", "2748", 20);
    BoardOptions slow = quick;
    slow.readyDelayCycles = 100000;  // 1.25 ms at 80 MHz, 6.25 ms at 16 MHz
    const SimRun a = runImage(productImage(), quick);
    const SimRun b = runImage(productImage(), slow);
    ASSERT_EQ(a.result.reason, StopReason::Lines);
    ASSERT_EQ(b.result.reason, StopReason::Lines);
    EXPECT_EQ(a.serial, b.serial);
    EXPECT_GT(b.stats.simulated, a.stats.simulated + kMillisecond);
}

TEST(BoardEndToEnd, StatsCountWhatHappened) {
    const SimRun run = runImage(productImage(), constantInputs("291", "2748", 10));
    EXPECT_EQ(run.stats.lines, 10u);
    EXPECT_EQ(run.stats.uartChars[0], 5u * 23);
    EXPECT_EQ(run.stats.uartChars[1], 0u);
    EXPECT_GT(run.stats.instructions, 1000u);
    // The firmware runs ahead of the wire by what the transmit FIFO holds.
    EXPECT_GE(run.stats.romCalls.at("UARTCharPut"), 5u * 23);
    EXPECT_LE(run.stats.romCalls.at("UARTCharPut"), 5u * 23 + 17);
    EXPECT_EQ(run.stats.romCalls.at("SysCtlClockSet"), 1u);
    // The deepest chain main -> UARTprintf -> UARTvprintf -> UARTwrite
    // shows in the high-water mark (which cannot pass the 256-byte stack:
    // a store below it faults).
    EXPECT_GT(run.stats.stackHighWater, 64u);
}

// A small image: the vector table (SP, reset; every other vector the
// start of the code) and Thumb code at 0x400 that ends in `b .`.
ElfImage thumbImage(uint32_t stackTop, const std::vector<uint16_t> &code) {
    constexpr uint32_t kCode = 0x400;
    std::vector<uint8_t> flash(kCode + 2 * code.size());
    const auto word = [&flash](uint32_t offset, uint32_t value) {
        for (int i = 0; i < 4; ++i) flash[offset + i] = static_cast<uint8_t>(value >> (8 * i));
    };
    word(0, stackTop);
    for (uint32_t vector = 1; vector < 16; ++vector) word(4 * vector, kCode | 1);
    for (size_t i = 0; i < code.size(); ++i) {
        flash[kCode + 2 * i] = static_cast<uint8_t>(code[i]);
        flash[kCode + 2 * i + 1] = static_cast<uint8_t>(code[i] >> 8);
    }
    ElfImage image;
    image.entry = kCode | 1;
    const auto size = static_cast<uint32_t>(flash.size());
    image.segments.push_back({0, size, 5 /* R+X */, std::move(flash)});
    return image;
}

// The stack's high-water mark: from the initial SP down to the deepest word
// that no longer holds the paint, whatever the SP is at the end.
TEST(BoardStats, StackHighWaterIsTheDeepestWordWritten) {
    constexpr uint16_t kZeroR0 = 0x2000;    // movs r0, #0
    constexpr uint16_t kStoreAtSp = 0x9000;  // str r0, [sp, #imm8 * 4]
    constexpr uint16_t kByteAtR1 = 0x7008;   // strb r0, [r1, #imm5]
    constexpr uint16_t kSubSp = 0xB080;      // sub sp, #imm7 * 4
    constexpr uint16_t kAddSp = 0xB000;      // add sp, #imm7 * 4
    constexpr uint16_t kMovR1Sp = 0x4669;    // mov r1, sp
    constexpr uint16_t kLoop = 0xE7FE;       // b .
    struct Case {
        const char *what;
        uint32_t stackTop;
        std::vector<uint16_t> code;
        uint32_t highWater;
    };
    const Case cases[] = {
        {"no stack use", 0x20000100, {kLoop}, 0},
        {"one word just below the pointer", 0x20000100, {kZeroR0, kSubSp | 1, kStoreAtSp, kLoop}, 4},
        {"the pointer moved back up after", 0x20000100,
         {kZeroR0, kSubSp | 16, kStoreAtSp, kAddSp | 16, kLoop}, 64},
        {"only the top word of a deep frame", 0x20000100, {kZeroR0, kSubSp | 16, kStoreAtSp | 15, kLoop}, 4},
        {"a single byte in the deepest word", 0x20000100,
         {kZeroR0, kSubSp | 8, kMovR1Sp, static_cast<uint16_t>(kByteAtR1 | 1 << 6), kLoop}, 32},
        {"down to the bottom of SRAM", 0x20000100, {kZeroR0, kSubSp | 64, kStoreAtSp, kLoop}, 256},
        {"a stack higher up", 0x20001000, {kZeroR0, kSubSp | 2, kStoreAtSp | 1, kStoreAtSp, kLoop}, 8},
        {"a stack at the top of SRAM", kSramBase + kSramSize, {kZeroR0, kSubSp | 3, kStoreAtSp, kLoop}, 12},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        BoardOptions options;
        options.duration = kMillisecond;
        const SimRun run = runImage(thumbImage(c.stackTop, c.code), options);
        EXPECT_EQ(run.result.reason, StopReason::Parked) << run.result.diagnosis;  // at the `b .`
        EXPECT_EQ(run.stats.stackHighWater, c.highWater);
    }
}

// SRAM holds the paint but where the image loads a segment, whatever the
// images loaded on the boards before it put there.
TEST(BoardLoad, SramHoldsThePaintButWhereTheImageLoads) {
    constexpr uint32_t kAt = kSramBase + 0x400;
    constexpr uint32_t kSeen = 32;  // bytes read back from kAt
    struct Case {
        const char *what;
        uint32_t offset;  // of the segment from kAt
        std::vector<uint8_t> bytes;
    };
    const Case cases[] = {
        {"a segment", 0, std::vector<uint8_t>(24, 0x11)},
        {"none", 0, {}},
        {"a shorter one further up", 4, {0x22, 0x33, 0x44}},
        {"one that ends where the first began", 0, {}},
        {"a longer one", 2, std::vector<uint8_t>(28, 0x55)},
        {"none again", 0, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ElfImage image = thumbImage(0x20000100, {0xE7FE});
        if (!c.bytes.empty()) image.segments.push_back({kAt + c.offset, static_cast<uint32_t>(c.bytes.size()), 6, c.bytes});
        BoardOptions options;
        options.warn = [](const std::string &) {};
        Board board(options);
        board.load(image);
        std::vector<uint8_t> expected(kSeen);
        for (uint32_t i = 0; i < kSeen; ++i) expected[i] = static_cast<uint8_t>(kSramPaint >> (8 * ((kAt + i) % 4)));
        std::copy(c.bytes.begin(), c.bytes.end(), expected.begin() + c.offset);
        std::vector<uint8_t> seen(kSeen);
        ASSERT_TRUE(board.cpu().readMemory(kAt, seen));
        EXPECT_EQ(seen, expected);
    }
}

TEST(BoardEndToEnd, AnAbsentBlockIsABusFaultWhateverItsGate) {
    struct AbsentCase {
        const char *what;
        ElfImage image;
        std::set<std::string> absent;
        StopReason reason;
        const char *diagnosis;  // part of it
    };
    const AbsentCase cases[] = {
        // The product sets UART0's clock source before it asks whether
        // UART0 is there: on a part without UART0 that store faults.
        {"the product without uart0", productImage(), {"uart0"}, StopReason::Fault,
         "UARTClockSourceSet(0x4000c000, 0x5): store to uart0 (absent)"},
        {"a load after the gate bit is written", fixture("uart1_gate_load"), {"uart1"},
         StopReason::Fault, "load from uart1, which this chip lacks (--absent)"},
        {"the same load with uart1 there", fixture("uart1_gate_load"), {}, StopReason::Parked,
         "parked in an endless loop"},
    };
    for (const AbsentCase &c : cases) {
        SCOPED_TRACE(c.what);
        BoardOptions options;
        options.absent = c.absent;
        options.duration = 50 * kMillisecond;
        const SimRun run = runImage(c.image, options);
        EXPECT_EQ(run.result.reason, c.reason);
        EXPECT_EQ(run.result.exitCode, 3);
        EXPECT_NE(run.result.diagnosis.find(c.diagnosis), std::string::npos) << run.result.diagnosis;
        EXPECT_EQ(run.serial, "");
        EXPECT_TRUE(run.warnings.empty()) << run.warnings.front();
    }
}

struct HangCase {
    const char *name;
    std::function<void(BoardOptions &)> inject;
    std::vector<std::string> expected;
};

TEST(BoardEndToEnd, EndlessWaitsAreDiagnosed) {
    const HangCase cases[] = {
        {"adc0 absent", [](BoardOptions &o) { o.absent = {"adc0"}; },
         {"firmware waits forever: SysCtlPeripheralReady(0xf0003800) has answered 0 for 1.000 s",
          "polled from 0x", "(main", "absent"}},
        {"conversions stalled", [](BoardOptions &o) { o.adcStall = true; },
         {"firmware waits forever: ADCIntStatus(0x40038000, 0x1, 0x0) has answered 0 for 1.000 s",
          "(main", "stalled"}},
        {"shorter timeout", [](BoardOptions &o) {
             o.adcStall = true;
             o.hangTimeout = 20 * kMillisecond;
         },
         {"has answered 0 for 0.020 s"}},
    };
    for (const HangCase &c : cases) {
        SCOPED_TRACE(c.name);
        BoardOptions options;
        options.duration = 5 * kPicosPerSecond;
        c.inject(options);
        const SimRun run = runImage(productImage(), options);
        EXPECT_EQ(run.result.reason, StopReason::Hang);
        EXPECT_EQ(run.result.exitCode, 3);
        for (const std::string &text : c.expected) {
            EXPECT_NE(run.result.diagnosis.find(text), std::string::npos)
                << "missing '" << text << "' in: " << run.result.diagnosis;
        }
        EXPECT_EQ(run.serial, "");
    }
}

TEST(BoardEndToEnd, NoiseIsSeededAndBounded) {
    BoardOptions options = constantInputs("2000", "2000", 200);
    options.noiseLsb = 2;
    options.seed = 7;
    const SimRun a = runImage(productImage(), options);
    const SimRun b = runImage(productImage(), options);
    EXPECT_EQ(a.serial, b.serial);
    const std::vector<int> values = samples(a.serial, "AIN0: ");
    ASSERT_EQ(values.size(), 100u);
    EXPECT_NE(std::adjacent_find(values.begin(), values.end(), std::not_equal_to<int>()),
              values.end());
    for (int value : values) EXPECT_NEAR(value, 2000, 12);
}

// A callback on a block the firmware runs on every pass (the console's
// formatter, once a line) runs every time, not only when the block is new:
// four lines more on the wire, four calls more (the firmware runs ahead of
// the wire by the transmit FIFO, the same in both runs).
TEST(BoardEndToEnd, OnReachRunsEachTimeTheBlockRuns) {
    const ElfImage &image = productImage();
    const ElfSymbol *formatter = image.findSymbol("UARTprintf");
    ASSERT_NE(formatter, nullptr);
    const auto reachedFor = [&](uint64_t lines) {
        BoardOptions options = constantInputs("291", "2748", lines);
        options.warn = [](const std::string &) {};
        Board board(options);
        unsigned reached = 0;
        board.onReach(formatter->value, [&reached] { ++reached; });
        board.load(image);
        EXPECT_EQ(board.run().reason, StopReason::Lines);
        return reached;
    };
    const unsigned six = reachedFor(6);
    EXPECT_GE(six, 6u);
    EXPECT_EQ(reachedFor(10), six + 4);
}

TEST(BoardEndToEnd, DurationBoundsSimulatedTime) {
    BoardOptions options;
    options.duration = 30 * kMillisecond;
    const SimRun run = runImage(productImage(), options);
    EXPECT_EQ(run.result.reason, StopReason::Duration);
    EXPECT_EQ(run.stats.simulated, options.duration);
    // Only characters whose frame ended in time are out.
    EXPECT_NEAR(static_cast<double>(run.stats.uartChars[0]), 0.030 * lineCharactersPerSecond(), 2);
}

// The board's UARTs are the registry's UART rows, in row order, absent ones
// included (an index names the same UART whatever is absent), and the
// per-UART stats have one count for each.
TEST(BoardWiring, TheUartsAreTheRegistrysUartRows) {
    std::vector<std::string> rows;
    for (const PeripheralRow &row : Peripherals::rows()) {
        if (row.family == Family::Uart) rows.emplace_back(row.name);
    }
    ASSERT_FALSE(rows.empty());
    BoardOptions options;
    options.absent = {rows.back()};
    const Board board(options);
    std::vector<std::string> uarts;
    for (unsigned i = 0; i < board.uartCount(); ++i) uarts.push_back(board.uart(i).name());
    EXPECT_EQ(uarts, rows);
    EXPECT_EQ(board.stats().uartChars.size(), rows.size());
    EXPECT_EQ(board.stats().uartLost.size(), rows.size());
}

}  // namespace
}  // namespace boardsim
