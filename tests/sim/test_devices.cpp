// Device models on their own, where a wrong register meaning would show up
// only as odd timing or a wrong value in the end-to-end runs.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "chip/clock.h"
#include "chip/devices/adc.h"
#include "chip/devices/gpio.h"
#include "chip/devices/sysctl.h"
#include "chip/devices/uart.h"

namespace boardsim {
namespace {

constexpr Picos kMicrosecond = kPicosPerMicrosecond;

// The register tables, through the generic access every model shares.

struct Models {
    Clock clock;
    SysCtl sysctl{clock};
    Gpio gpio{"gpioa", 'A', Gpio::kPortABase};
    Uart uart{0, clock};
    Adc adc{clock, [](unsigned, Picos) { return 0u; }};
    std::vector<std::string> warnings;

    Models() {
        for (Device *device : all()) {
            device->setWarn([this](const std::string &text) { warnings.push_back(text); });
        }
    }
    std::vector<Device *> all() { return {&sysctl, &gpio, &uart, &adc}; }
    Device &byName(const std::string &name) {
        for (Device *device : all()) {
            if (device->name() == name) return *device;
        }
        throw std::invalid_argument(name);
    }
};

struct AccessCase {
    const char *what;
    const char *device;
    uint32_t register_;  // offset of the register
    uint32_t before;     // its value written first, as a word
    uint32_t offset;     // of the access under test
    uint32_t value;
    unsigned size;
    uint32_t expected;   // the register's word afterwards
};

TEST(RegisterTable, WritesActOnTheWritableBitsOfTheirLanes) {
    const AccessCase cases[] = {
        {"writable mask", "uart0", Uart::kFbrd, 0, Uart::kFbrd, 0xFF, 4, 0x3F},
        {"read-only", "uart0", Uart::kFr, 0, Uart::kFr, 0, 4, Uart::kFrTxfe | Uart::kFrRxfe},
        {"byte lane 1 keeps the others", "gpioa", Gpio::kPctl, 0x22222222, Gpio::kPctl + 1, 0x11,
         1, 0x22221122},
        {"halfword keeps the upper half", "gpioa", Gpio::kPctl, 0x22222222, Gpio::kPctl, 0x1234, 2,
         0x22221234},
        {"step fields beyond the sequencer's depth", "adc0", Adc::kSsBase + Adc::kSsStride, 0,
         Adc::kSsBase + Adc::kSsStride, 0xFFFFFFFF, 4, 0xFFFF},
        {"write-only reads as zero", "adc0", Adc::kPssi, 0, Adc::kPssi, 0, 4, 0},
    };
    for (const AccessCase &c : cases) {
        SCOPED_TRACE(c.what);
        Models m;
        Device &device = m.byName(c.device);
        device.write(c.register_, c.before, 4);
        device.write(c.offset, c.value, c.size);
        EXPECT_EQ(device.read(c.register_, 4), c.expected);
        EXPECT_TRUE(m.warnings.empty());
    }
}

TEST(RegisterTable, GpioDataAddressMasksThePins) {
    Models m;
    m.gpio.write(Gpio::kDir, 0x0F, 4);
    m.gpio.write(Gpio::kData + (0x03 << 2), 0xFF, 4);  // pins 0 and 1 only
    EXPECT_EQ(m.gpio.read(Gpio::kData + (0xFF << 2), 4), 0x03u);
    EXPECT_EQ(m.gpio.read(Gpio::kData + (0x02 << 2), 4), 0x02u);
    EXPECT_EQ(m.gpio.registerName(Gpio::kData + (0xFF << 2)), "DATA[0xff]");
}

TEST(RegisterTable, UndeclaredOffsetsReadZeroAndWarnOncePerRegister) {
    Models m;
    m.uart.write(0x044, 0xFF, 4);  // ICR: not modelled
    EXPECT_EQ(m.uart.read(0x044, 4), 0u);
    EXPECT_EQ(m.uart.read(0x045, 1), 0u);
    m.uart.read(0x038, 4);
    ASSERT_EQ(m.warnings.size(), 2u);
    EXPECT_EQ(m.warnings[0],
              "uart0: write to offset 0x044, a register the board does not model (reads as 0, "
              "writes are ignored)");
    EXPECT_EQ(m.warnings[1],
              "uart0: read of offset 0x038, a register the board does not model (reads as 0, "
              "writes are ignored)");
}

TEST(RegisterTable, ResetRestoresTheChipsResetValues) {
    struct ResetCase {
        const char *device;
        uint32_t offset;
        uint32_t value;
    };
    const ResetCase cases[] = {
        {"uart0", Uart::kCtl, Uart::kCtlTxe | Uart::kCtlRxe},
        {"gpioa", Gpio::kDr2r, 0xFF},
        {"adc0", Adc::kSspri, 0x3210},
        {"adc0", Adc::kPc, 0x7},
        {"sysctl", SysCtl::kRcc, SysCtl::kRccReset},
        {"sysctl", SysCtl::kRcc2, SysCtl::kRcc2Reset},
    };
    Models m;
    for (const ResetCase &c : cases) m.byName(c.device).write(c.offset, 0, 4);
    for (Device *device : m.all()) device->reset();
    for (const ResetCase &c : cases) {
        SCOPED_TRACE(m.byName(c.device).registerName(c.offset));
        EXPECT_EQ(m.byName(c.device).read(c.offset, 4), c.value);
    }
}

TEST(RegisterTable, NamesForTraces) {
    Models m;
    EXPECT_EQ(m.uart.registerName(Uart::kFr), "FR");
    EXPECT_EQ(m.adc.registerName(Adc::kSsBase + Adc::kSsStride + Adc::kSsMux), "SSMUX1");
    EXPECT_EQ(m.sysctl.registerName(SysCtl::kRcgc + 0x18), "RCGCUART");
    EXPECT_EQ(m.sysctl.registerName(SysCtl::kPr + 0x38), "PRADC");
    EXPECT_EQ(m.uart.registerName(0x044), "");
}

// UART

struct UartFixture {
    Clock clock;
    Uart uart{0, clock};
    std::vector<std::pair<uint8_t, Picos>> sent;

    UartFixture() {
        uart.setSink([this](const Uart::Frame &frame) { sent.push_back({frame.byte, frame.end}); });
    }
    void configure(uint32_t ibrd, uint32_t fbrd, uint32_t lcrh, uint32_t cc = Uart::kCcPiosc,
                   uint32_t extraCtl = 0) {
        uart.write(Uart::kCc, cc, 4);
        uart.write(Uart::kIbrd, ibrd, 4);
        uart.write(Uart::kFbrd, fbrd, 4);
        uart.write(Uart::kLcrh, lcrh, 4);
        uart.write(Uart::kCtl, Uart::kCtlUarten | Uart::kCtlTxe | Uart::kCtlRxe | extraCtl, 4);
    }
};

struct CharacterTimeCase {
    const char *name;
    uint32_t ibrd, fbrd, lcrh, cc, extraCtl, systemHz;
    double expectedMicroseconds;
};

TEST(UartModel, CharacterTimeFollowsDivisorsFrameAndClock) {
    const double bit16MHz = 16 * (8 + 44 / 64.0) / 16.0;  // µs per bit at IBRD 8, FBRD 44
    const CharacterTimeCase cases[] = {
        {"8N1 from PIOSC", 8, 44, 0x70, Uart::kCcPiosc, 0, 80000000, 10 * bit16MHz},
        {"8E2 from PIOSC", 8, 44, 0x70 | Uart::kLcrhPen | Uart::kLcrhStp2, Uart::kCcPiosc, 0,
         80000000, 12 * bit16MHz},
        {"5N1 from PIOSC", 8, 44, 0x10, Uart::kCcPiosc, 0, 80000000, 7 * bit16MHz},
        {"8N1 from the 80 MHz system clock", 43, 26, 0x70, 0, 0, 80000000,
         10 * 16 * (43 + 26 / 64.0) / 80.0},
        {"high-speed mode halves the bit", 8, 44, 0x70, Uart::kCcPiosc, Uart::kCtlHse, 80000000,
         5 * bit16MHz},
    };
    for (const CharacterTimeCase &c : cases) {
        SCOPED_TRACE(c.name);
        UartFixture f;
        f.clock.setSystemHz(c.systemHz);
        f.configure(c.ibrd, c.fbrd, c.lcrh, c.cc, c.extraCtl);
        EXPECT_NEAR(toSeconds(f.uart.characterTime()) * 1e6, c.expectedMicroseconds, 1e-5);
    }
}

// Clocked from the system clock, a character's time follows the clock when
// it changes with the divisors left as they were (the model keeps the time it
// worked out for the registers).
TEST(UartModel, CharacterTimeFollowsASystemClockChange) {
    UartFixture f;
    f.clock.setSystemHz(16000000);
    f.configure(8, 44, 0x70, 0);
    const Picos at16MHz = f.uart.characterTime();
    f.clock.setSystemHz(80000000);
    EXPECT_EQ(f.uart.characterTime(), (at16MHz + 2) / 5);
    f.clock.setSystemHz(16000000);
    EXPECT_EQ(f.uart.characterTime(), at16MHz);
}

// A byte arriving on the RX line while a frame is still leaving the TX pin
// enters the receive FIFO at its own time.
TEST(UartModel, ReceiveGoesOnWhileAFrameIsSent) {
    UartFixture f;
    f.configure(8, 44, 0x70);
    const Picos character = f.uart.characterTime();
    f.uart.write(Uart::kDr, 'a', 4);
    f.uart.write(Uart::kDr, 'b', 4);  // on the wire until two character times
    f.clock.advanceTo(character / 2);
    f.uart.queueReceive('x');  // in at one and a half character times
    f.clock.advanceTo(character + character / 4);
    EXPECT_TRUE(f.uart.read(Uart::kFr, 4) & Uart::kFrRxfe);  // 'b' is on the wire now
    f.clock.advanceTo(character / 2 + character);
    EXPECT_FALSE(f.uart.read(Uart::kFr, 4) & Uart::kFrRxfe);
    EXPECT_EQ(f.uart.read(Uart::kDr, 4), uint32_t{'x'});
}

TEST(UartModel, BytesLeaveThePinOneCharacterTimeApart) {
    UartFixture f;
    f.configure(8, 44, 0x70);
    const Picos character = f.uart.characterTime();
    for (uint8_t byte : {'a', 'b', 'c'}) f.uart.write(Uart::kDr, byte, 4);
    f.clock.advanceTo(3 * character - 1);
    f.uart.update();
    ASSERT_EQ(f.sent.size(), 2u);
    f.clock.advanceTo(3 * character);
    f.uart.update();
    ASSERT_EQ(f.sent.size(), 3u);
    for (unsigned i = 0; i < 3; ++i) {
        EXPECT_EQ(f.sent[i].first, "abc"[i]);
        EXPECT_EQ(f.sent[i].second, (i + 1) * character);
    }
    EXPECT_EQ(f.uart.read(Uart::kFr, 4) & (Uart::kFrBusy | Uart::kFrTxfe), Uart::kFrTxfe);
}

TEST(UartModel, FifoFillsAtItsDepthAndDropsBeyond) {
    struct DepthCase {
        uint32_t lcrh;
        unsigned accepted;  // one in the shift register, the rest queued
    };
    for (const DepthCase &c : {DepthCase{0x70, 17}, DepthCase{0x60, 2}}) {
        SCOPED_TRACE(c.lcrh);
        UartFixture f;
        f.configure(8, 44, c.lcrh);
        for (unsigned i = 0; i + 1 < c.accepted; ++i) f.uart.write(Uart::kDr, 'x', 4);
        EXPECT_FALSE(f.uart.read(Uart::kFr, 4) & Uart::kFrTxff);
        f.uart.write(Uart::kDr, 'x', 4);
        EXPECT_TRUE(f.uart.read(Uart::kFr, 4) & Uart::kFrTxff);
        EXPECT_EQ(f.uart.txSpaceAt(), f.uart.characterTime());
        f.uart.write(Uart::kDr, 'y', 4);  // dropped
        f.clock.advanceTo(kPicosPerSecond);
        f.uart.update();
        EXPECT_EQ(f.sent.size(), c.accepted);
        EXPECT_EQ(f.sent.back().first, 'x');
    }
}

TEST(UartModel, DisabledTransmitterNeverFreesTheFifo) {
    UartFixture f;
    f.configure(8, 44, 0x70);
    f.uart.write(Uart::kCtl, 0, 4);
    for (unsigned i = 0; i < 16; ++i) f.uart.write(Uart::kDr, 'x', 4);
    EXPECT_TRUE(f.uart.txFull());
    EXPECT_EQ(f.uart.txSpaceAt(), kNever);
    EXPECT_EQ(f.uart.idleAt(), kNever);
}

struct ReceiveCase {
    const char *what;
    uint32_t lcrh;
    uint32_t ctl;
    unsigned sent;
    std::vector<uint32_t> read;  // DR reads after they all arrived
    uint32_t rsr;                // RSR after those reads
};

TEST(UartModel, ReceivedCharactersFillTheFifoAtTheLineRate) {
    const uint32_t on = Uart::kCtlUarten | Uart::kCtlRxe;
    const ReceiveCase cases[] = {
        {"FIFO on: 16 deep", 0x70, on, 16, {'a', 'b'}, 0},
        // The 17th is lost; the next that enters would carry the overrun.
        {"FIFO on, one too many", 0x70, on, 17, {'a'}, Uart::kRsrOe},
        {"FIFO off: one deep, the rest lost", 0x60, on, 3, {'a', 0}, Uart::kRsrOe},
        {"receiver off", 0x70, Uart::kCtlUarten, 2, {0}, 0},
        {"UART off", 0x70, Uart::kCtlRxe, 2, {0}, 0},
    };
    for (const ReceiveCase &c : cases) {
        SCOPED_TRACE(c.what);
        UartFixture f;
        f.configure(8, 44, c.lcrh);
        f.uart.write(Uart::kCtl, c.ctl, 4);
        const Picos character = f.uart.characterTime();
        for (unsigned i = 0; i < c.sent; ++i) f.uart.queueReceive(static_cast<uint8_t>('a' + i));
        f.clock.advanceTo(character - 1);
        EXPECT_TRUE(f.uart.read(Uart::kFr, 4) & Uart::kFrRxfe);  // the first is still on the line
        f.clock.advanceTo(c.sent * character);
        const uint32_t flags = f.uart.read(Uart::kFr, 4);
        const unsigned depth = (c.lcrh & Uart::kLcrhFen) ? 16 : 1;
        EXPECT_EQ((flags & Uart::kFrRxff) != 0, (c.ctl == on) && c.sent >= depth);
        for (uint32_t expected : c.read) EXPECT_EQ(f.uart.read(Uart::kDr, 4), expected);
        EXPECT_EQ(f.uart.read(Uart::kRsr, 4), c.rsr);
        f.uart.write(Uart::kRsr, 0, 4);  // ECR: any write clears
        EXPECT_EQ(f.uart.read(Uart::kRsr, 4), 0u);
    }
}

TEST(UartModel, TheCharacterAfterAnOverrunCarriesIt) {
    UartFixture f;
    f.configure(8, 44, 0x60);  // one deep
    const Picos character = f.uart.characterTime();
    for (char c : {'a', 'b', 'c'}) f.uart.queueReceive(static_cast<uint8_t>(c));
    f.clock.advanceTo(2 * character);  // 'a' in, 'b' lost
    EXPECT_EQ(f.uart.read(Uart::kDr, 4), uint32_t{'a'});
    f.clock.advanceTo(3 * character);
    EXPECT_EQ(f.uart.read(Uart::kDr, 4), 'c' | Uart::kDrOe);
    EXPECT_EQ(f.uart.rxReceived(), 2u);
    EXPECT_EQ(f.uart.rxLost(), 1u);
}

TEST(UartModel, PinsGateBothDirections) {
    UartFixture f;
    std::string problem = "PA1 (U0Tx) is not routed: DEN bit 1 is clear";
    std::vector<std::string> warnings;
    f.uart.setWarn([&warnings](const std::string &text) { warnings.push_back(text); });
    f.uart.setPins([&problem] { return problem; }, [&problem] { return problem; });
    f.configure(8, 44, 0x70);
    const Picos character = f.uart.characterTime();
    f.uart.write(Uart::kDr, 'x', 4);
    f.uart.write(Uart::kDr, 'y', 4);
    f.uart.queueReceive('r');
    f.clock.advanceTo(2 * character);
    f.uart.update();
    EXPECT_TRUE(f.sent.empty());
    EXPECT_EQ(f.uart.txLost(), 2u);
    EXPECT_EQ(f.uart.rxLost(), 1u);
    EXPECT_EQ(warnings, (std::vector<std::string>{"uart0: characters sent are lost: " + problem,
                                                  "uart0: characters received are lost: " + problem}));
    problem.clear();  // routed now
    f.uart.write(Uart::kDr, 'z', 4);
    f.uart.queueReceive('s');
    f.clock.advanceTo(3 * character);
    f.uart.update();
    ASSERT_EQ(f.sent.size(), 1u);
    EXPECT_EQ(f.sent[0].first, 'z');
    EXPECT_EQ(f.uart.read(Uart::kDr, 4), uint32_t{'s'});
}

// GPIO

TEST(GpioModel, AnAnalogPinNeedsAllFourSettings) {
    struct AnalogCase {
        const char *what;
        uint32_t dir, afsel, den, amsel;
        bool analog;
    };
    const AnalogCase cases[] = {
        {"input, alternate, digital off, analog on", 0, 0x8, 0, 0x8, true},
        {"an output", 0x8, 0x8, 0, 0x8, false},
        {"no alternate function", 0, 0, 0, 0x8, false},
        {"digital on", 0, 0x8, 0x8, 0x8, false},
        {"analog off", 0, 0x8, 0, 0, false},
    };
    for (const AnalogCase &c : cases) {
        SCOPED_TRACE(c.what);
        Gpio gpio("gpioe", 'E', Gpio::kPortEBase);
        gpio.write(Gpio::kDir, c.dir, 4);
        gpio.write(Gpio::kAfsel, c.afsel, 4);
        gpio.write(Gpio::kDen, c.den, 4);
        gpio.write(Gpio::kAmsel, c.amsel, 4);
        EXPECT_EQ(gpio.pinIsAnalog(3), c.analog);
        EXPECT_FALSE(gpio.pinIsAnalog(2));
    }
}

// ADC

struct AdcFixture {
    Clock clock;
    std::vector<std::pair<unsigned, Picos>> conversions;
    Adc adc{clock, [this](unsigned channel, Picos when) {
                conversions.push_back({channel, when});
                return 100 + channel;
            }};

    void sequence(unsigned seq, uint32_t mux, uint32_t ctl) {
        const uint32_t base = Adc::kSsBase + Adc::kSsStride * seq;
        adc.write(base + Adc::kSsMux, mux, 4);
        adc.write(base + Adc::kSsCtl, ctl, 4);
        adc.write(Adc::kActss, adc.read(Adc::kActss, 4) | 1u << seq, 4);
    }
    uint32_t fifo(unsigned seq) { return adc.read(Adc::kSsBase + Adc::kSsStride * seq + Adc::kSsFifo, 4); }
    uint32_t fstat(unsigned seq) {
        return adc.read(Adc::kSsBase + Adc::kSsStride * seq + Adc::kSsFstat, 4);
    }
};

TEST(AdcModel, PassConvertsStepsInOrderAndRaisesTheFlagAtTheIeStep) {
    AdcFixture f;
    // Sequencer 1: channels 3, 0, 2; the flag after step 1, the end at step 2.
    f.sequence(1, 0x203, 0x240);
    f.adc.write(Adc::kPssi, 1u << 1, 4);
    f.clock.advanceTo(2 * kMicrosecond - 1);
    EXPECT_EQ(f.adc.read(Adc::kRis, 4), 0u);
    EXPECT_EQ(f.adc.flagSetAt(1), 2 * kMicrosecond);
    f.clock.advanceTo(2 * kMicrosecond);
    EXPECT_EQ(f.adc.read(Adc::kRis, 4), 1u << 1);
    f.clock.advanceTo(10 * kMicrosecond);
    const std::vector<std::pair<unsigned, Picos>> expected = {
        {3, 1 * kMicrosecond}, {0, 2 * kMicrosecond}, {2, 3 * kMicrosecond}};
    f.adc.update();
    EXPECT_EQ(f.conversions, expected);
    EXPECT_EQ(f.fifo(1), 103u);
    EXPECT_EQ(f.fifo(1), 100u);
    EXPECT_EQ(f.fifo(1), 102u);
    EXPECT_TRUE(f.fstat(1) & Adc::kFstatEmpty);
    EXPECT_EQ(f.adc.read(Adc::kUstat, 4), 0u);
    f.fifo(1);
    EXPECT_EQ(f.adc.read(Adc::kUstat, 4), 1u << 1);
    f.adc.write(Adc::kIsc, 1u << 1, 4);
    EXPECT_EQ(f.adc.read(Adc::kRis, 4), 0u);
}

TEST(AdcModel, FifoDepthsAndOverflow) {
    struct DepthCase {
        unsigned seq;
        unsigned depth;
    };
    for (const DepthCase &c : {DepthCase{0, 8}, DepthCase{1, 4}, DepthCase{2, 4}, DepthCase{3, 1}}) {
        SCOPED_TRACE(c.seq);
        AdcFixture f;
        f.sequence(c.seq, 0, 1u << (4 * (c.depth - 1) + 1));  // END at the last step
        for (unsigned pass = 0; pass < 2; ++pass) {
            f.adc.write(Adc::kPssi, 1u << c.seq, 4);
            f.clock.advanceTo(f.clock.now() + 100 * kMicrosecond);
            f.adc.update();
        }
        EXPECT_TRUE(f.fstat(c.seq) & Adc::kFstatFull);
        EXPECT_EQ(f.adc.read(Adc::kOstat, 4), 1u << c.seq);
        for (unsigned i = 0; i < c.depth; ++i) f.fifo(c.seq);
        EXPECT_TRUE(f.fstat(c.seq) & Adc::kFstatEmpty);
    }
}

TEST(AdcModel, SampleRateSetsTheConversionTime) {
    AdcFixture f;
    EXPECT_EQ(f.adc.conversionTime(), kMicrosecond);  // 1 Msps out of reset
    f.adc.write(Adc::kPc, 0x3, 4);
    EXPECT_EQ(f.adc.conversionTime(), 4 * kMicrosecond);
}

TEST(AdcModel, TriggersNeedAnEnabledProcessorTriggeredSequencer) {
    AdcFixture f;
    f.adc.write(Adc::kSsBase + Adc::kSsStride + Adc::kSsCtl, 0x6, 4);
    f.adc.write(Adc::kPssi, 1u << 1, 4);  // not enabled: ignored
    EXPECT_EQ(f.adc.flagSetAt(1), kNever);
    f.sequence(1, 0, 0x6);
    f.adc.write(Adc::kEmux, 0x50, 4);  // sequencer 1 on another trigger source
    f.adc.write(Adc::kPssi, 1u << 1, 4);
    EXPECT_EQ(f.adc.flagSetAt(1), kNever);
    f.adc.write(Adc::kEmux, 0, 4);
    f.adc.setStalled(true);
    f.adc.write(Adc::kPssi, 1u << 1, 4);
    f.clock.advanceTo(kPicosPerSecond);
    EXPECT_EQ(f.adc.read(Adc::kRis, 4), 0u);
    EXPECT_EQ(f.adc.flagSetAt(1), kNever);
}

// System control

TEST(SysCtlModel, ClockWordsGiveTheirSystemClock) {
    struct ClockCase {
        uint32_t config;
        uint32_t hz;
    };
    const ClockCase cases[] = {
        {0xC1000540, 80000000},  // PLL / 2.5
        {0xC1800540, 57142857},  // PLL 400 / 7
        {0xC1C00540, 50000000},  // PLL 400 / 8 (divider LSB set)
        {0x02400540, 40000000},  // RCC only: PLL 200 / 5
        {0x00000D40, 16000000},  // bypass: the 16 MHz crystal
        {0x00000810, 16000000},  // bypass: precision oscillator
        {0x00000820, 4000000},   // bypass: precision oscillator / 4
    };
    for (const ClockCase &c : cases) {
        SCOPED_TRACE(c.config);
        uint32_t rcc = SysCtl::kRccReset;
        uint32_t rcc2 = SysCtl::kRcc2Reset;
        SysCtl::configWordToRegisters(c.config, rcc, rcc2);
        EXPECT_EQ(SysCtl::systemHzFor(rcc, rcc2), c.hz);
    }
    EXPECT_EQ(SysCtl::systemHzFor(SysCtl::kRccReset, SysCtl::kRcc2Reset), kPioscHz);
}

TEST(SysCtlModel, RegistersDriveTheClock) {
    Clock clock;
    SysCtl sysctl(clock);
    uint32_t rcc = sysctl.read(SysCtl::kRcc, 4);
    uint32_t rcc2 = sysctl.read(SysCtl::kRcc2, 4);
    SysCtl::configWordToRegisters(0xC1000540, rcc, rcc2);
    sysctl.write(SysCtl::kRcc, rcc, 4);
    sysctl.write(SysCtl::kRcc2, rcc2, 4);
    EXPECT_EQ(clock.systemHz(), 80000000u);
    EXPECT_TRUE(sysctl.read(SysCtl::kRis, 4) & SysCtl::kRisPllLock);
}

TEST(SysCtlModel, PeripheralIsReadyAFewCyclesAfterEnable) {
    Clock clock;
    SysCtl sysctl(clock);
    sysctl.setReadyDelayCycles(16);
    sysctl.setPresent(0x38, 0, true);
    std::vector<std::pair<uint32_t, bool>> gates;
    sysctl.setGateListener([&](uint32_t family, uint32_t instance, bool on) {
        gates.push_back({family << 8 | instance, on});
    });
    EXPECT_EQ(sysctl.read(SysCtl::kPp + 0x38, 4), 1u);
    EXPECT_EQ(sysctl.read(SysCtl::kPr + 0x38, 4), 0u);
    sysctl.write(SysCtl::kRcgc + 0x38, 1, 4);
    EXPECT_EQ(gates, (std::vector<std::pair<uint32_t, bool>>{{0x3800, true}}));
    clock.advanceCycles(15);
    EXPECT_EQ(sysctl.read(SysCtl::kPr + 0x38, 4), 0u);
    clock.advanceCycles(1);
    EXPECT_EQ(sysctl.read(SysCtl::kPr + 0x38, 4), 1u);
    // An instance the chip lacks is not clocked and never becomes ready.
    sysctl.write(SysCtl::kRcgc + 0x38, 3, 4);
    clock.advanceCycles(1000);
    EXPECT_EQ(sysctl.read(SysCtl::kRcgc + 0x38, 4), 1u);
    EXPECT_EQ(sysctl.read(SysCtl::kPr + 0x38, 4), 1u);
    EXPECT_EQ(sysctl.readyAt(0x38, 1), kNever);
    EXPECT_EQ(gates.size(), 1u);
}

TEST(ClockModel, CyclesAtOddFrequenciesDoNotDrift) {
    Clock clock;
    clock.setSystemHz(3000000);  // 333333.3 ps per cycle
    for (int i = 0; i < 3000000; ++i) clock.advanceCycles(1);
    EXPECT_EQ(clock.now(), kPicosPerSecond);
}

}  // namespace
}  // namespace boardsim
