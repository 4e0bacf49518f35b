// Device models on their own, where a wrong register meaning would show up
// only as odd timing or a wrong value in the end-to-end runs.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "chip/clock.h"
#include "core/cpu.h"
#include "core/exception_model.h"
#include "chip/devices/adc.h"
#include "chip/devices/dwt.h"
#include "chip/devices/gpio.h"
#include "chip/devices/scb.h"
#include "chip/devices/sysctl.h"
#include "chip/devices/uart.h"
#include "chip/uart_frame.h"

namespace boardsim {
namespace {

// The tests drive one peripheral model at a time through register reads and writes at given
// offsets, with a Clock that moves when a test moves it. A typical test configures the registers,
// starts some activity at a known moment, advances the clock to one picosecond before an expected
// event and then onto it, and compares status registers, interrupt lines and predicted event
// times. Results that leave a model, such as sent frames, ADC conversions, clock gates and
// warnings, reach the test through callbacks that append to vectors. Most tests are tables whose
// rows each build fresh models, so no state passes from one row to the next. The clock comes first
// in the fixtures because the models take it when they are constructed.
constexpr Picos kMicrosecond = kPicosPerMicrosecond;

// The register tables, through the generic access every model shares.

struct Models {
    // Declared before the devices because members are constructed in declaration order and sysctl,
    // uart and adc are handed this clock.
    Clock clock;
    SysCtl sysctl{clock};
    Gpio gpio{"gpioa", 'A', Gpio::kPortABase};
    Uart uart{0, clock};
    Adc adc{clock, [](unsigned, Picos) { return 0u; }};
    std::vector<std::string> warnings;

    // Gives the four devices one shared list of warnings. The callbacks capture this, so the
    // object has to stay where it was built for as long as its devices may warn.
    Models() {
        for (Device *device : all()) {
            device->setWarn([this](const std::string &text) { warnings.push_back(text); });
        }
    }
    // Built afresh on each call; the pointers are to members and last as long as this object does.
    std::vector<Device *> all() { return {&sysctl, &gpio, &uart, &adc}; }
    // Looks a device up by the name it reports about itself. An unknown name throws, so a mistyped
    // table row fails its test instead of exercising some other device.
    Device &byName(const std::string &name) {
        for (Device *device : all()) {
            if (device->name() == name) return *device;
        }
        throw std::invalid_argument(name);
    }
};

// The register and the offset of the access are separate so that a byte or halfword can aim at one
// lane while the check reads back the whole word.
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

// Seeds a register with a word, makes the access under test, and compares the whole word
// afterwards, so that a lane that should have been left alone is checked along with the one
// written.
TEST(RegisterTable, WritesActOnTheWritableBitsOfTheirLanes) {
    // For the byte case, 0x11 written at PCTL + 1 replaces bits 15:8, which turns 0x22222222 into
    // 0x22221122. For the sequencer case, sequencer 1 has four steps of four bits, so 0xFFFFFFFF
    // is stored as 0xFFFF.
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
        // For the read-only case this write has no effect either; the expected flags are simply
        // those of an idle UART.
        device.write(c.register_, c.before, 4);
        device.write(c.offset, c.value, c.size);
        EXPECT_EQ(device.read(c.register_, 4), c.expected);
        // Bits dropped because they are not writable are dropped silently; warnings are kept for
        // gaps, unmodelled registers and inert fields.
        EXPECT_TRUE(m.warnings.empty());
    }
}

// Bits 9:2 of a DATA offset are a pin mask, for reads and for writes, so one port has many
// addresses for the same pins.
TEST(RegisterTable, GpioDataAddressMasksThePins) {
    Models m;
    // Pins 0 to 3 are made outputs. Pins 2 and 3 could therefore take a 1, and their staying 0
    // below is the work of the address mask and not of the direction.
    m.gpio.write(Gpio::kDir, 0x0F, 4);
    m.gpio.write(Gpio::kData + (0x03 << 2), 0xFF, 4);  // pins 0 and 1 only
    // The mask 0xFF is offset 0x3FC, which shows the eight pins at once. Only the two selected by
    // the write are high.
    EXPECT_EQ(m.gpio.read(Gpio::kData + (0xFF << 2), 4), 0x03u);
    // With mask 0x02 the stored 0x03 reads as 0x02: unselected pins read as 0 and the selected one
    // keeps its bit position.
    EXPECT_EQ(m.gpio.read(Gpio::kData + (0x02 << 2), 4), 0x02u);
    EXPECT_EQ(m.gpio.registerName(Gpio::kData + (0xFF << 2)), "DATA[0xff]");
}

// The warning is compared in full, so a change of wording in the register framework has to be made
// here too.
struct GuestErrorCase {
    const char *device;
    uint32_t offset;
    unsigned size;
    bool write;
    const char *warning;
};

// Two kinds of access do nothing but are reported differently: an offset where the chip has no
// register, which is a mistake of the firmware, and a register the chip has but the model lacks.
// Both read as 0, ignore writes and warn once.
TEST(RegisterTable, AGapIsAGuestErrorAndAnUnmodelledRegisterSaysSo) {
    // Offsets are reported by the word that holds them: the halfword at 0x00A is reported at
    // 0x008, and the byte at 0x021 is named as ILPR at 0x020.
    const GuestErrorCase cases[] = {
        {"uart0", 0x0B0, 4, false,
         "uart0: no register at offset 0x0b0 (a read): the chip has none there; it reads as 0 "
         "and ignores writes"},
        {"uart0", 0x00A, 2, true,
         "uart0: no register at offset 0x008 (a write): the chip has none there; it reads as 0 "
         "and ignores writes"},
        {"adc0", 0x02C, 4, true,
         "adc0: no register at offset 0x02c (a write): the chip has none there; it reads as 0 "
         "and ignores writes"},
        {"sysctl", 0x00C, 4, false,
         "sysctl: no register at offset 0x00c (a read): the chip has none there; it reads as 0 "
         "and ignores writes"},
        {"uart0", 0x021, 1, false,
         "uart0: read of ILPR (offset 0x020), a register the chip has but the board does not "
         "model: not modelled (reads as 0, writes are ignored)"},
        {"gpioa", 0x510, 4, true,
         "gpioa: write to PUR (offset 0x510), a register the chip has but the board does not "
         "model: not modelled (reads as 0, writes are ignored)"},
        {"uart0", 0xFE0, 4, false,
         "uart0: read of PeriphID0 (offset 0xfe0), a register the chip has but the board does "
         "not model: not modelled (reads as 0, writes are ignored)"},
        {"adc0", 0x070, 4, false,
         "adc0: read of SSOP1 (offset 0x070), a register the chip has but the board does not "
         "model: not modelled (reads as 0, writes are ignored)"},
        {"sysctl", 0x358, 4, false,
         "sysctl: read of PPEEPROM (offset 0x358), a register the chip has but the board does "
         "not model: not modelled (reads as 0, writes are ignored)"},
    };
    for (const GuestErrorCase &c : cases) {
        SCOPED_TRACE(c.warning);
        // Fresh models for each case, since the warning is given once per register and an earlier
        // case could otherwise use it up.
        Models m;
        Device &device = m.byName(c.device);
        for (int i = 0; i < 2; ++i) {  // the second access says nothing
            if (c.write) {
                device.write(c.offset, 0xFFFFFFFF, c.size);
            } else {
                EXPECT_EQ(device.read(c.offset, c.size), 0u);
            }
        }
        // For the write cases this shows that the ones written were not stored. It also comes
        // before the warnings are compared, so a read after the writes must not add a second
        // message.
        EXPECT_EQ(device.read(c.offset & ~3u, 4), 0u);
        EXPECT_EQ(m.warnings, std::vector<std::string>{c.warning});
    }
}

// The framework's rule for inert bits, on a register whose inert field
// comes out of reset set: only a value away from the reset one is named.
class InertModel final : public Device {
public:
    // The numbers are the lowest bit and the width: {0, 2} is the field the warning prints as bits
    // 1:0.
    static constexpr InertField kInert[] = {{0, 2, "MODE"}};
    static const Register kRegisters[];
    InertModel();
};
const Register InertModel::kRegisters[] = {{.offset = 0, .name = "CFG", .reset = 0x3, .inert = kInert}};
// Placed after the table because inside the class kRegisters is an array without a bound; its
// length is known from the definition on.
InertModel::InertModel() : Device("model", 0, 0x10, kRegisters) {}

TEST(RegisterTable, InertBitsAreNamedWhenTheyLeaveTheirResetValue) {
    InertModel model;
    std::vector<std::string> warnings;
    model.setWarn([&warnings](const std::string &text) { warnings.push_back(text); });
    // Equal to the reset value 0x3, so the field has not moved although the register was written.
    model.write(0, 0x3, 4);
    EXPECT_TRUE(warnings.empty());
    // Bit 0 keeps its reset value and bit 1 loses it. The comparison is by field, so the message
    // names MODE with both its bits.
    model.write(0, 0x1, 4);
    EXPECT_EQ(warnings, std::vector<std::string>{"model: CFG MODE (bits 1:0) written away from its "
                                                 "reset value: the board stores it but does not "
                                                 "model its effect"});
}

// Pairs with the guest-error test above: a table that makes no claim to be complete cannot blame
// the firmware for a gap, so the wording puts it down to the board.
TEST(RegisterTable, InATableThatDoesNotListEveryRegisterAGapIsTheBoards) {
    InertModel model;  // lists one register of its block, not all the chip's
    std::vector<std::string> warnings;
    model.setWarn([&warnings](const std::string &text) { warnings.push_back(text); });
    // Offset 0x4 lies inside the 0x10 bytes of the block but has no table entry.
    EXPECT_EQ(model.read(0x4, 4), 0u);
    EXPECT_EQ(warnings, std::vector<std::string>{"model: read of offset 0x004, a register the "
                                                 "board does not model (reads as 0, writes are "
                                                 "ignored)"});
}

// A null warning marks a value whose bits are modelled or at their reset state, so that silence is
// tested as well as the message.
struct InertCase {
    const char *device;
    uint32_t offset;
    uint32_t value;
    const char *warning;  // nullptr: none
};

// Such bits are stored and read back, so the firmware notices nothing; the single warning is the
// sign that the simulated behaviour may differ from the chip's.
TEST(RegisterTable, WritableBitsWithNoModelledEffectAreNamedOnce) {
    // Each value mixes modelled and inert bits. LCRH 0x71 is the ordinary 0x70 plus BRK, and
    // SSCTL1 0x0011 sets bit 0 of step 0 and bit 0 of step 1, so two fields share one message with
    // plural wording. CC 0x31 puts 3 in bits 9:4 and 1 in the low bits, and only the upper field
    // is named.
    const InertCase cases[] = {
        {"uart0", Uart::kCtl, Uart::kCtlUarten | Uart::kCtlTxe | Uart::kCtlRxe | (1u << 7),
         "uart0: CTL LBE (loopback) (bit 7) written away from its reset value: the board stores "
         "it but does not model its effect"},
        {"uart0", Uart::kCtl, Uart::kCtlUarten | Uart::kCtlTxe | Uart::kCtlRxe | Uart::kCtlEot |
                                  Uart::kCtlHse, nullptr},
        {"uart0", Uart::kLcrh, 0x71,
         "uart0: LCRH BRK (send break) (bit 0) written away from its reset value: the board "
         "stores it but does not model its effect"},
        {"uart0", Uart::kIm, 0x1002,
         "uart0: IM CTSIM (bit 1), 9BITIM (bit 12) written away from their reset values: the "
         "board stores them but does not model their effect"},
        {"adc0", Adc::kSsBase + Adc::kSsStride + Adc::kSsCtl, 0x0006, nullptr},  // IE, END
        {"adc0", Adc::kSsBase + Adc::kSsStride + Adc::kSsCtl, 0x0011,
         "adc0: SSCTL1 D0 (bit 0), D1 (bit 4) written away from their reset values: the board "
         "stores them but does not model their effect"},
        {"adc0", Adc::kCc, 0x31,
         "adc0: CC CLKDIV (bits 9:4) written away from its reset value: the board stores it but "
         "does not model its effect"},
    };
    for (const InertCase &c : cases) {
        // The trace needs some text, so a case that expects no warning is labelled with its
        // device.
        SCOPED_TRACE(c.warning ? c.warning : c.device);
        Models m;
        Device &device = m.byName(c.device);
        device.write(c.offset, c.value, 4);
        EXPECT_EQ(device.read(c.offset, 4), c.value);  // stored as the chip stores it
        device.write(c.offset, c.value, 4);            // once per register
        // Going back to 0 must not speak up again, even where, as in CTL, 0 is itself not the
        // reset value of the modelled bits.
        device.write(c.offset, 0, 4);
        EXPECT_EQ(m.warnings, c.warning ? std::vector<std::string>{c.warning}
                                        : std::vector<std::string>{});
    }
}

// Checks registers whose reset value is not simply zero, which a reset that just cleared storage
// would get wrong.
TEST(RegisterTable, ResetRestoresTheChipsResetValues) {
    struct ResetCase {
        const char *device;
        uint32_t offset;
        uint32_t value;
    };
    const ResetCase cases[] = {
        {"uart0", Uart::kCtl, Uart::kCtlTxe | Uart::kCtlRxe},
        {"uart0", Uart::kIfls, 0x12},
        {"gpioa", Gpio::kDr2r, 0xFF},
        {"adc0", Adc::kSspri, 0x3210},
        {"adc0", Adc::kPc, 0x7},
        {"sysctl", SysCtl::kRcc, SysCtl::kRccReset},
        {"sysctl", SysCtl::kRcc2, SysCtl::kRcc2Reset},
    };
    // One set of models serves the whole table: the writes come first, then one reset per device,
    // then the reads. Resetting between rows would hide a register that a neighbour's reset
    // disturbs.
    Models m;
    // Zero differs from the values spelled out as numbers above, so a reset that did nothing would
    // be caught.
    for (const ResetCase &c : cases) m.byName(c.device).write(c.offset, 0, 4);
    for (Device *device : m.all()) device->reset();
    for (const ResetCase &c : cases) {
        SCOPED_TRACE(m.byName(c.device).registerName(c.offset));
        EXPECT_EQ(m.byName(c.device).read(c.offset, 4), c.value);
    }
}

// Names of repeated registers are put together from the position: SSMUX in the second sequencer
// block is SSMUX1, and offset 0x18 within the RCGC group is RCGCUART.
TEST(RegisterTable, NamesForTraces) {
    Models m;
    EXPECT_EQ(m.uart.registerName(Uart::kFr), "FR");
    EXPECT_EQ(m.adc.registerName(Adc::kSsBase + Adc::kSsStride + Adc::kSsMux), "SSMUX1");
    EXPECT_EQ(m.sysctl.registerName(SysCtl::kRcgc + 0x18), "RCGCUART");
    EXPECT_EQ(m.sysctl.registerName(SysCtl::kPr + 0x38), "PRADC");
    EXPECT_EQ(m.uart.registerName(Uart::kIcr), "ICR");
    EXPECT_EQ(m.uart.registerName(0xFF0), "PCellID0");
    // The same offset is a gap in the guest-error cases; a gap has an empty name.
    EXPECT_EQ(m.uart.registerName(0x0B0), "");
}

// UART

struct UartFixture {
    Clock clock;
    Uart uart{0, clock};
    // Each frame that reaches the sink is kept as its byte and the time its last bit ended.
    std::vector<std::pair<uint8_t, Picos>> sent;

    // The sink captures this, so the fixture must not be moved once built.
    UartFixture() {
        uart.setSink([this](const Uart::Frame &frame) { sent.push_back({frame.byte, frame.end}); });
    }
    // Sets up the UART in the order firmware would: clock source, divisors and frame format first,
    // the enable last, so that the transmitter and receiver start with their timing settled. The
    // default source is the precision oscillator, which keeps character times independent of the
    // system clock.
    void configure(uint32_t ibrd, uint32_t fbrd, uint32_t lcrh, uint32_t cc = Uart::kCcPiosc,
                   uint32_t extraCtl = 0) {
        uart.write(Uart::kCc, cc, 4);
        uart.write(Uart::kIbrd, ibrd, 4);
        uart.write(Uart::kFbrd, fbrd, 4);
        uart.write(Uart::kLcrh, lcrh, 4);
        // CTL is written whole. A test that writes it again later must repeat the enable bits it
        // wants to keep.
        uart.write(Uart::kCtl, Uart::kCtlUarten | Uart::kCtlTxe | Uart::kCtlRxe | extraCtl, 4);
    }
};

// The system clock is part of each row because a row with cc 0 is timed from it; the expected time
// is for one whole character.
struct CharacterTimeCase {
    const char *name;
    uint32_t ibrd, fbrd, lcrh, cc, extraCtl, systemHz;
    double expectedMicroseconds;
};

// A character takes its number of frame bits times 16 clocks times the divisor, divided by the
// frequency of the selected clock source.
TEST(UartModel, CharacterTimeFollowsDivisorsFrameAndClock) {
    // 16 × 8.6875 is 139 clocks a bit, which at 16 MHz is 8.6875 µs; a ten-bit 8N1 character takes
    // 86.875 µs.
    const double bit16MHz = 16 * (8 + 44 / 64.0) / 16.0;  // µs per bit at IBRD 8, FBRD 44
    // The factors count start, data, parity and stop bits: 1+8+1 = 10 for 8N1, 1+8+1+2 = 12 for
    // 8E2 and 1+5+1 = 7 for 5N1. High-speed mode uses 8 clocks a bit instead of 16, so ten bits
    // last as long as five. At 80 MHz a bit is 694.5 clocks, or 8.68125 µs.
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
        // The rows timed from the precision oscillator run with an 80 MHz system clock too, so
        // using the wrong source would give a time five times too short.
        f.clock.setSystemHz(c.systemHz);
        f.configure(c.ibrd, c.fbrd, c.lcrh, c.cc, c.extraCtl);
        // The tolerance is 10 picoseconds, room for rounding to whole picoseconds but not for a
        // wrong divisor.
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
    // The clock is five times faster, so the time is a fifth: 86,875,000 ps becomes 17,375,000.
    // Adding 2 before the division rounds to the nearest picosecond.
    EXPECT_EQ(f.uart.characterTime(), (at16MHz + 2) / 5);
    f.clock.setSystemHz(16000000);
    // Going back must give exactly the first value, which fails if a time kept from the 80 MHz
    // setting is used again.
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
    // Half of 'a' is out at this point, so the arriving character starts in the middle of a
    // transmitted one and the two directions share no boundary.
    f.clock.advanceTo(character / 2);
    f.uart.queueReceive('x');  // in at one and a half character times
    // At 1.25 characters the transmitter has moved on to its second frame, and the receiver must
    // not have taken that boundary as its own.
    f.clock.advanceTo(character + character / 4);
    EXPECT_TRUE(f.uart.read(Uart::kFr, 4) & Uart::kFrRxfe);  // 'b' is on the wire now
    f.clock.advanceTo(character / 2 + character);
    EXPECT_FALSE(f.uart.read(Uart::kFr, 4) & Uart::kFrRxfe);
    EXPECT_EQ(f.uart.read(Uart::kDr, 4), uint32_t{'x'});
}

// Three bytes written together leave back to back, with the first in the shift register at once
// and the others waiting in the FIFO.
TEST(UartModel, BytesLeaveThePinOneCharacterTimeApart) {
    UartFixture f;
    f.configure(8, 44, 0x70);
    const Picos character = f.uart.characterTime();
    for (uint8_t byte : {'a', 'b', 'c'}) f.uart.write(Uart::kDr, byte, 4);
    // One picosecond before the third stop bit ends, so the third frame must not have been
    // reported yet.
    f.clock.advanceTo(3 * character - 1);
    // Moving the clock is not enough for looking at the sink's record; update() makes the model
    // catch up with the clock and hand over the finished frames.
    f.uart.update();
    ASSERT_EQ(f.sent.size(), 2u);
    f.clock.advanceTo(3 * character);
    f.uart.update();
    ASSERT_EQ(f.sent.size(), 3u);
    for (unsigned i = 0; i < 3; ++i) {
        EXPECT_EQ(f.sent[i].first, "abc"[i]);
        // The end time is the frame's own, not the moment of the update: the first two frames were
        // reported together, yet end at one and two character times.
        EXPECT_EQ(f.sent[i].second, (i + 1) * character);
    }
    // Once the last frame has ended the transmitter is idle: BUSY is clear and the FIFO is empty.
    EXPECT_EQ(f.uart.read(Uart::kFr, 4) & (Uart::kFrBusy | Uart::kFrTxfe), Uart::kFrTxfe);
}

// The number of characters a transmitter takes without time passing is the FIFO depth plus one,
// because the first goes straight to the shift register: 16 + 1 with LCRH 0x70, 1 + 1 with the
// FIFOs off.
TEST(UartModel, FifoFillsAtItsDepthAndDropsBeyond) {
    struct DepthCase {
        uint32_t lcrh;
        unsigned accepted;  // one in the shift register, the rest queued
    };
    for (const DepthCase &c : {DepthCase{0x70, 17}, DepthCase{0x60, 2}}) {
        SCOPED_TRACE(c.lcrh);
        UartFixture f;
        f.configure(8, 44, c.lcrh);
        // Writes one character fewer than fit. With the FIFO on that is 16: one in the shift
        // register, 15 queued and one place left, so TXFF must still be clear.
        for (unsigned i = 0; i + 1 < c.accepted; ++i) f.uart.write(Uart::kDr, 'x', 4);
        EXPECT_FALSE(f.uart.read(Uart::kFr, 4) & Uart::kFrTxff);
        f.uart.write(Uart::kDr, 'x', 4);
        EXPECT_TRUE(f.uart.read(Uart::kFr, 4) & Uart::kFrTxff);
        // The characters were written at time 0, so the first place comes free when the first
        // frame ends and the next queued one moves up.
        EXPECT_EQ(f.uart.txSpaceAt(), f.uart.characterTime());
        f.uart.write(Uart::kDr, 'y', 4);  // dropped
        // A second is far longer than 17 characters of about 87 µs, so whatever was accepted has
        // left.
        f.clock.advanceTo(kPicosPerSecond);
        f.uart.update();
        EXPECT_EQ(f.sent.size(), c.accepted);
        // The dropped character is a 'y', so an 'x' at the end shows that the newest was lost and
        // nothing queued was overwritten.
        EXPECT_EQ(f.sent.back().first, 'x');
    }
}

// With nothing to empty the FIFO there is no moment at which space appears, and the model answers
// kNever. Code that waits for such a moment has to handle that answer.
TEST(UartModel, DisabledTransmitterNeverFreesTheFifo) {
    UartFixture f;
    f.configure(8, 44, 0x70);
    f.uart.write(Uart::kCtl, 0, 4);
    // Sixteen are enough to fill it here, one fewer than with a running transmitter, because no
    // character moves on to the shift register.
    for (unsigned i = 0; i < 16; ++i) f.uart.write(Uart::kDr, 'x', 4);
    EXPECT_TRUE(f.uart.txFull());
    EXPECT_EQ(f.uart.txSpaceAt(), kNever);
    EXPECT_EQ(f.uart.idleAt(), kNever);
}

// The reads are listed in order, and a 0 stands for a read from an empty FIFO.
struct ReceiveCase {
    const char *what;
    uint32_t lcrh;
    uint32_t ctl;
    unsigned sent;
    std::vector<uint32_t> read;  // DR reads after they all arrived
    uint32_t rsr;                // RSR after those reads
};

// Characters queued together arrive one after another, the n-th at n character times. Those that
// find the FIFO full are lost and leave the overrun flag in RSR, while a disabled receiver loses
// them without a flag.
TEST(UartModel, ReceivedCharactersFillTheFifoAtTheLineRate) {
    // Both bits are needed for reception; two of the cases below leave out one or the other.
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
        // Replaces the CTL value from configure(), which had the receiver on, before the first
        // character is queued.
        f.uart.write(Uart::kCtl, c.ctl, 4);
        const Picos character = f.uart.characterTime();
        for (unsigned i = 0; i < c.sent; ++i) f.uart.queueReceive(static_cast<uint8_t>('a' + i));
        f.clock.advanceTo(character - 1);
        EXPECT_TRUE(f.uart.read(Uart::kFr, 4) & Uart::kFrRxfe);  // the first is still on the line
        // The moment the last of the queued characters has arrived.
        f.clock.advanceTo(c.sent * character);
        const uint32_t flags = f.uart.read(Uart::kFr, 4);
        const unsigned depth = (c.lcrh & Uart::kLcrhFen) ? 16 : 1;
        // RXFF is expected when the receiver ran and at least a full FIFO's worth was sent: 16
        // with the FIFO on, 1 with it off.
        EXPECT_EQ((flags & Uart::kFrRxff) != 0, (c.ctl == on) && c.sent >= depth);
        for (uint32_t expected : c.read) EXPECT_EQ(f.uart.read(Uart::kDr, 4), expected);
        // In the overrun cases the characters read above carry no error bits, yet RSR shows the
        // overrun: the loss is recorded when it happens, not when a character is read.
        EXPECT_EQ(f.uart.read(Uart::kRsr, 4), c.rsr);
        f.uart.write(Uart::kRsr, 0, 4);  // ECR: any write clears
        EXPECT_EQ(f.uart.read(Uart::kRsr, 4), 0u);
    }
}

// The overrun bit in DR belongs to the first character that gets in after a loss, so the firmware
// learns where in the stream the gap is.
TEST(UartModel, TheCharacterAfterAnOverrunCarriesIt) {
    UartFixture f;
    f.configure(8, 44, 0x60);  // one deep
    const Picos character = f.uart.characterTime();
    for (char c : {'a', 'b', 'c'}) f.uart.queueReceive(static_cast<uint8_t>(c));
    f.clock.advanceTo(2 * character);  // 'a' in, 'b' lost
    // Reading here frees the only place before 'c' finishes at three character times; without this
    // read 'c' would be lost as well.
    EXPECT_EQ(f.uart.read(Uart::kDr, 4), uint32_t{'a'});
    f.clock.advanceTo(3 * character);
    // DR holds the character in its low bits and the overrun flag above them.
    EXPECT_EQ(f.uart.read(Uart::kDr, 4), 'c' | Uart::kDrOe);
    // 'a' and 'c' entered the FIFO and 'b' did not; lost characters are not part of the received
    // count.
    EXPECT_EQ(f.uart.rxReceived(), 2u);
    EXPECT_EQ(f.uart.rxLost(), 1u);
}

// A UART whose pins are not routed keeps running at its normal pace, but what it sends does not
// reach the sink and what arrives does not reach the FIFO. Both losses are counted, and each
// direction explains itself in one warning.
TEST(UartModel, PinsGateBothDirections) {
    UartFixture f;
    // The route callbacks refer to this string, so the test changes the routing by changing the
    // text; an empty text means the pin is routed.
    std::string problem = "PA1 (U0Tx) is not routed: DEN bit 1 is clear";
    std::vector<std::string> warnings;
    f.uart.setWarn([&warnings](const std::string &text) { warnings.push_back(text); });
    // Both pins use the same callback; it returns a copy of the text as it stands when it is
    // asked.
    const auto pin = [&problem] { return Uart::PinRoute(nullptr, nullptr, [&problem] { return problem; }); };
    f.uart.setPins(pin(), pin());
    f.configure(8, 44, 0x70);
    const Picos character = f.uart.characterTime();
    f.uart.write(Uart::kDr, 'x', 4);
    f.uart.write(Uart::kDr, 'y', 4);
    f.uart.queueReceive('r');
    // Two character times let both transmitted frames end and the received one arrive while the
    // pins are still unrouted.
    f.clock.advanceTo(2 * character);
    f.uart.update();
    EXPECT_TRUE(f.sent.empty());
    EXPECT_EQ(f.uart.txLost(), 2u);
    EXPECT_EQ(f.uart.rxLost(), 1u);
    // Two characters were lost on the way out, yet there is one message for that direction.
    EXPECT_EQ(warnings, (std::vector<std::string>{"uart0: characters sent are lost: " + problem,
                                                  "uart0: characters received are lost: " + problem}));
    problem.clear();  // routed now
    // setPins() is not called again: the route is asked for anew, so a change takes effect for the
    // next character.
    f.uart.write(Uart::kDr, 'z', 4);
    f.uart.queueReceive('s');
    f.clock.advanceTo(3 * character);
    f.uart.update();
    // The two lost frames are not delivered late; 'z' is the first frame the sink sees.
    ASSERT_EQ(f.sent.size(), 1u);
    EXPECT_EQ(f.sent[0].first, 'z');
    EXPECT_EQ(f.uart.read(Uart::kDr, 4), uint32_t{'s'});
}

// UART interrupts: which source is set when, by FIFO level and mode.

constexpr uint32_t k8N1Fifo = 0x70;
// The same frame as above with the FIFO enable, bit 4, cleared.
constexpr uint32_t k8N1NoFifo = 0x60;
// Negative because 0 is a real answer: with the FIFOs off the transmit interrupt can be set at the
// very first write.
constexpr int kNeverSet = -1;

// Times are whole character times because the FIFO level changes when a frame ends and the next
// one moves up.
struct TxInterruptCase {
    const char *what;
    uint32_t lcrh;
    uint32_t ifls;
    uint32_t extraCtl;
    unsigned written;  // at time 0, back to back
    int setAt;         // character times after the first write; kNeverSet
};

// Outside end-of-transmission mode the interrupt is raised by draining down to the level, not by
// being at or below it, so a FIFO that never rose above the level raises nothing.
TEST(UartInterrupts, TxIsSetWhenTheFifoDrainsToItsLevel) {
    // With the FIFO on, the time is the number written, less one for the shift register, less the
    // level: 12 - 1 - 2 = 9 frames at 1/8 and 16 - 1 - 14 = 1 at 7/8. With 9 written, 8 wait,
    // which is the 1/2 level and not above it. In EOT mode it is the number written.
    const TxInterruptCase cases[] = {
        // 12 written: one goes to the shift register at once, 11 wait; the
        // FIFO holds 8 (1/2) after the third frame.
        {"1/2: drains to 8 after three frames", k8N1Fifo, 0x12, 0, 12, 3},
        {"1/8: drains to 2 after nine frames", k8N1Fifo, 0x10, 0, 12, 9},
        {"1/4: drains to 4 after seven frames", k8N1Fifo, 0x11, 0, 12, 7},
        {"3/4: drains to 12 after three frames", k8N1Fifo, 0x13, 0, 16, 3},
        {"7/8: 15 queued drain to 14 after one frame", k8N1Fifo, 0x14, 0, 16, 1},
        {"a reserved level counts as 7/8", k8N1Fifo, 0x17, 0, 16, 1},
        // Never above the level, so never through it.
        {"never above 1/2: no transition, no TX", k8N1Fifo, 0x12, 0, 9, kNeverSet},
        {"FIFOs off: the holding register empties at once", k8N1NoFifo, 0x12, 0, 1, 0},
        {"FIFOs off: the second character leaves it after one frame", k8N1NoFifo, 0x12, 0, 2, 1},
        {"EOT: once the last stop bit has gone", k8N1Fifo, 0x12, Uart::kCtlEot, 3, 3},
        {"EOT with the FIFOs off", k8N1NoFifo, 0x12, Uart::kCtlEot, 2, 2},
    };
    for (const TxInterruptCase &c : cases) {
        SCOPED_TRACE(c.what);
        UartFixture f;
        f.configure(8, 44, c.lcrh, Uart::kCcPiosc, c.extraCtl);
        // The level is set before the characters are written, as the interrupt depends on which
        // level the FIFO passes while it drains.
        f.uart.write(Uart::kIfls, c.ifls, 4);
        // Unmasked, because nextInterruptChange() leaves out masked sources.
        f.uart.write(Uart::kIm, Uart::kIntTx, 4);
        const Picos character = f.uart.characterTime();
        for (unsigned i = 0; i < c.written; ++i) f.uart.write(Uart::kDr, 'x', 4);
        if (c.setAt == kNeverSet) {
            EXPECT_EQ(f.uart.nextInterruptChange(), kNever);
            // Twice as long as the nine characters need, so the transmitter has gone fully idle
            // without raising the interrupt.
            f.clock.advanceTo(20 * character);
            EXPECT_EQ(f.uart.read(Uart::kRis, 4), 0u);
            EXPECT_FALSE(f.uart.interruptAsserted(0));
            continue;
        }
        const Picos at = static_cast<Picos>(c.setAt) * character;
        // A source set at time 0 has no earlier moment to look at, so that case goes straight to
        // the final checks.
        if (at > 0) {
            EXPECT_EQ(f.uart.nextInterruptChange(), at);  // what a sleeping core skips to
            f.clock.advanceTo(at - 1);
            EXPECT_EQ(f.uart.read(Uart::kRis, 4), 0u);
            EXPECT_FALSE(f.uart.interruptAsserted(0));
            f.clock.advanceTo(at);
        }
        EXPECT_EQ(f.uart.read(Uart::kRis, 4), Uart::kIntTx);
        // The mask register has TX set, so the masked status agrees with the raw one.
        EXPECT_EQ(f.uart.read(Uart::kMis, 4), Uart::kIntTx);
        EXPECT_TRUE(f.uart.interruptAsserted(0));
        EXPECT_EQ(f.uart.nextInterruptChange(), kNever);  // asserted until a register access
    }
}

TEST(UartInterrupts, EotWaitsForAllOfIt) {
    // The transmitter stopped with characters still queued: the frame that
    // leaves is not the end of transmission.
    UartFixture f;
    // End-of-transmission mode, where the interrupt belongs to the last stop bit and not to a FIFO
    // level.
    f.configure(8, 44, k8N1Fifo, Uart::kCcPiosc, Uart::kCtlEot);
    const Picos character = f.uart.characterTime();
    // One character goes to the shift register and two wait.
    for (int i = 0; i < 3; ++i) f.uart.write(Uart::kDr, 'x', 4);
    f.uart.write(Uart::kCtl, Uart::kCtlUarten | Uart::kCtlEot, 4);  // TXE off mid-frame
    // The frame already started has long ended by now. The two queued characters have stayed put,
    // so the transmission is not over.
    f.clock.advanceTo(5 * character);
    EXPECT_EQ(f.uart.read(Uart::kRis, 4), 0u);
    // Enabled again at five character times, the remaining two leave at six and seven.
    f.uart.write(Uart::kCtl, Uart::kCtlUarten | Uart::kCtlTxe | Uart::kCtlEot, 4);
    f.clock.advanceTo(7 * character);
    EXPECT_EQ(f.uart.read(Uart::kRis, 4), Uart::kIntTx);
}

// Covers both ways of dropping the transmit interrupt: writing enough data, or writing its bit to
// ICR.
TEST(UartInterrupts, TxClearsByFillingAboveTheLevelOrThroughIcr) {
    struct ClearCase {
        const char *what;
        uint32_t lcrh;
        unsigned written;  // after TX was set
        bool clears;
    };
    // With the FIFO on, 12 characters leave 11 queued, and four frames later 7 remain, past the
    // reset level of 8. One more makes 8, which is not above the level; two make 9, which is.
    const ClearCase cases[] = {
        {"refilled to the level: still set", k8N1Fifo, 1, false},  // 7 -> 8 queued
        {"refilled above the level", k8N1Fifo, 2, true},
        {"FIFOs off: a write while the shift register is busy", k8N1NoFifo, 1, true},
    };
    for (const ClearCase &c : cases) {
        SCOPED_TRACE(c.what);
        UartFixture f;
        f.configure(8, 44, c.lcrh);
        const Picos character = f.uart.characterTime();
        // With the FIFOs off two characters are needed: one for the shift register and one that
        // empties the holding register when it moves up.
        const unsigned first = (c.lcrh & Uart::kLcrhFen) ? 12 : 2;
        for (unsigned i = 0; i < first; ++i) f.uart.write(Uart::kDr, 'x', 4);
        // The FIFO case waits four frames, one more than the interrupt needs, so that there is
        // room to refill exactly to the level.
        f.clock.advanceTo((c.lcrh & Uart::kLcrhFen) ? 4 * character : character);
        ASSERT_EQ(f.uart.read(Uart::kRis, 4), Uart::kIntTx);
        for (unsigned i = 0; i < c.written; ++i) f.uart.write(Uart::kDr, 'y', 4);
        EXPECT_EQ(f.uart.read(Uart::kRis, 4), c.clears ? 0u : Uart::kIntTx);
    }
    UartFixture f;
    f.configure(8, 44, k8N1NoFifo);
    // The single character goes straight on to the shift register, so the holding register is
    // empty and the interrupt is set without time passing.
    f.uart.write(Uart::kDr, 'x', 4);
    ASSERT_EQ(f.uart.read(Uart::kRis, 4), Uart::kIntTx);
    f.uart.write(Uart::kIcr, Uart::kIntRx, 4);  // another source's bit: TX stays
    EXPECT_EQ(f.uart.read(Uart::kRis, 4), Uart::kIntTx);
    f.uart.write(Uart::kIcr, Uart::kIntTx, 4);
    EXPECT_EQ(f.uart.read(Uart::kRis, 4), 0u);
    EXPECT_EQ(f.uart.read(Uart::kIcr, 4), 0u);  // write-only
}

// The received count may be larger than the level needs, so that the interrupt has to come at the
// level and not at the end of the burst.
struct RxInterruptCase {
    const char *what;
    uint32_t lcrh;
    uint32_t ifls;
    unsigned received;  // queued at time 0
    int rxAt;           // character times; kNeverSet
};

// The receive interrupt is set by the arrival that brings the FIFO up to its level.
TEST(UartInterrupts, RxIsSetWhenTheFifoFillsToItsLevel) {
    // The receive level is in bits 5:3 of IFLS and the transmit level in bits 2:0, which stay at 2
    // here. 0x02 has receive field 0, 0x12 has 2, 0x1A has 3 and 0x22 has 4, meaning 2, 8, 12 and
    // 14 characters of 16.
    const RxInterruptCase cases[] = {
        {"1/2: the eighth character", k8N1Fifo, 0x12, 10, 8},
        {"1/8: the second", k8N1Fifo, 0x02, 10, 2},
        {"3/4: the twelfth", k8N1Fifo, 0x1A, 16, 12},
        {"7/8: the fourteenth", k8N1Fifo, 0x22, 16, 14},
        {"below the level: no RX", k8N1Fifo, 0x12, 7, kNeverSet},
        {"FIFOs off: the first character", k8N1NoFifo, 0x12, 1, 1},
    };
    for (const RxInterruptCase &c : cases) {
        SCOPED_TRACE(c.what);
        UartFixture f;
        f.configure(8, 44, c.lcrh);
        f.uart.write(Uart::kIfls, c.ifls, 4);
        f.uart.write(Uart::kIm, Uart::kIntRx, 4);
        const Picos character = f.uart.characterTime();
        for (unsigned i = 0; i < c.received; ++i) f.uart.queueReceive('r');
        // The answer is the earliest moment worth looking at, not a promise: even when the eighth
        // character is the one that counts, the first arrival is named, and the caller has to
        // check the line and ask again.
        EXPECT_EQ(f.uart.nextInterruptChange(), character);  // an arrival may set it
        if (c.rxAt == kNeverSet) {
            // All the characters are in and one short of the level. Just the RX bit is looked at,
            // since this case is not about the receive time-out.
            f.clock.advanceTo(static_cast<Picos>(c.received) * character);
            EXPECT_EQ(f.uart.read(Uart::kRis, 4) & Uart::kIntRx, 0u);
            continue;
        }
        const Picos at = static_cast<Picos>(c.rxAt) * character;
        f.clock.advanceTo(at - 1);
        EXPECT_FALSE(f.uart.interruptAsserted(0));
        f.clock.advanceTo(at);
        // The whole register is compared: the characters came without a pause, so no time-out has
        // joined the receive interrupt.
        EXPECT_EQ(f.uart.read(Uart::kRis, 4), Uart::kIntRx);
        EXPECT_TRUE(f.uart.interruptAsserted(0));
    }
}

TEST(UartInterrupts, RxClearsWhenReadBelowTheLevel) {
    UartFixture f;
    f.configure(8, 44, k8N1Fifo);
    f.uart.write(Uart::kIfls, 0x02, 4);  // RX at 1/8: two characters
    const Picos character = f.uart.characterTime();
    for (int i = 0; i < 3; ++i) f.uart.queueReceive('r');
    f.clock.advanceTo(3 * character);
    // Three characters against a level of two, so the first read can leave the interrupt standing
    // and the second take it away.
    ASSERT_EQ(f.uart.read(Uart::kRis, 4), Uart::kIntRx);
    f.uart.read(Uart::kDr, 4);  // 2 left: still at the level
    EXPECT_EQ(f.uart.read(Uart::kRis, 4), Uart::kIntRx);
    f.uart.read(Uart::kDr, 4);  // 1 left
    EXPECT_EQ(f.uart.read(Uart::kRis, 4), 0u);
}

// The time-out tells the firmware about characters that wait in the FIFO without filling it to its
// level. It is set 32 bit times after the last arrival and stays until the FIFO is read empty or
// ICR is written.
TEST(UartInterrupts, ReceiveTimeoutAfter32BitTimesOfSilence) {
    struct TimeoutCase {
        const char *what;
        uint32_t lcrh;
        unsigned received;
    };
    // 8N1: 32 bit times are 3.2 characters; 8E2: 32 of 12 bits.
    for (const TimeoutCase &c : {TimeoutCase{"8N1, three characters", k8N1Fifo, 3},
                                 TimeoutCase{"8E2, one character", k8N1Fifo | 0x0E, 1},
                                 TimeoutCase{"FIFOs off", k8N1NoFifo, 1}}) {
        SCOPED_TRACE(c.what);
        UartFixture f;
        f.configure(8, 44, c.lcrh);
        f.uart.write(Uart::kIm, Uart::kIntRt, 4);
        const Picos character = f.uart.characterTime();
        for (unsigned i = 0; i < c.received; ++i) f.uart.queueReceive('r');
        const Picos last = static_cast<Picos>(c.received) * character;
        // The multiplication comes before the division to keep the fraction of a character. Three
        // 8N1 characters give 3 + 3.2 = 6.2 character times, and one 8E2 character gives 1 +
        // 32/12, about 3.67.
        const Picos at = last + character * 32 / Uart::frameBitsFor(c.lcrh);
        f.clock.advanceTo(last);
        // Asked after the last arrival, when the time-out is the only change still to come.
        EXPECT_EQ(f.uart.nextInterruptChange(), at);
        f.clock.advanceTo(at - 1);
        EXPECT_EQ(f.uart.read(Uart::kRis, 4) & Uart::kIntRt, 0u);
        f.clock.advanceTo(at);
        EXPECT_EQ(f.uart.read(Uart::kRis, 4) & Uart::kIntRt, Uart::kIntRt);
        EXPECT_TRUE(f.uart.interruptAsserted(0));
        // Emptied by reading: RT goes; cleared through ICR, it waits for a
        // new character.
        for (unsigned i = 1; i < c.received; ++i) f.uart.read(Uart::kDr, 4);
        // One character is still unread, so the interrupt must not have dropped with the earlier
        // reads.
        EXPECT_EQ(f.uart.read(Uart::kRis, 4) & Uart::kIntRt, Uart::kIntRt);
        f.uart.read(Uart::kDr, 4);
        EXPECT_EQ(f.uart.read(Uart::kRis, 4) & Uart::kIntRt, 0u);
    }
    UartFixture f;
    f.configure(8, 44, k8N1Fifo);
    const Picos character = f.uart.characterTime();
    f.uart.queueReceive('a');
    // 'a' is in at one character time and the time-out falls at 4.2, so it is past by five. The
    // character is deliberately left in the FIFO.
    f.clock.advanceTo(5 * character);
    ASSERT_EQ(f.uart.read(Uart::kRis, 4), Uart::kIntRt);
    f.uart.write(Uart::kIcr, Uart::kIntRt, 4);
    // A long silence with 'a' still unread: once cleared, the source must not be set again by the
    // same character.
    f.clock.advanceTo(20 * character);
    EXPECT_EQ(f.uart.read(Uart::kRis, 4), 0u);  // nothing new arrived
    // A character arriving before the time-out starts it again.
    f.uart.queueReceive('b');
    // Queued at 20 character times, 'b' is in at 21, so its time-out is due at 24.2.
    f.clock.advanceTo(21 * character + character * 32 / 10 - 1);
    EXPECT_EQ(f.uart.read(Uart::kRis, 4), 0u);
    f.clock.advanceTo(21 * character + character * 32 / 10);
    EXPECT_EQ(f.uart.read(Uart::kRis, 4), Uart::kIntRt);
}

// Error bits given with a received character show up twice: as raw interrupt sources when it
// arrives, and in DR when it is read.
TEST(UartInterrupts, ErrorSourcesFollowTheCharacters) {
    struct ErrorCase {
        const char *what;
        uint32_t lcrh;
        // The length of the list is also the number of characters sent.
        std::vector<uint32_t> errors;  // one character each, DR's error bits
        uint32_t ris;
        uint32_t dr;                   // the first DR read
    };
    const ErrorCase cases[] = {
        {"framing error", k8N1Fifo, {Uart::kDrFe}, Uart::kIntFe, 'r' | Uart::kDrFe},
        {"parity error", k8N1Fifo, {Uart::kDrPe}, Uart::kIntPe, 'r' | Uart::kDrPe},
        {"break", k8N1Fifo, {Uart::kDrBe | Uart::kDrFe}, Uart::kIntBe | Uart::kIntFe,
         'r' | Uart::kDrBe | Uart::kDrFe},
        {"clean", k8N1Fifo, {0}, 0, 'r'},
        // One deep: the second character overruns, at its arrival.
        {"overrun", k8N1NoFifo, {0, 0}, Uart::kIntRx | Uart::kIntOe, 'r'},
    };
    for (const ErrorCase &c : cases) {
        SCOPED_TRACE(c.what);
        UartFixture f;
        f.configure(8, 44, c.lcrh);
        // The receive and time-out sources are masked so that the interrupt line answers for the
        // errors alone, even where the receive source is set as well.
        f.uart.write(Uart::kIm, Uart::kIntSources & ~(Uart::kIntRx | Uart::kIntRt), 4);
        const Picos character = f.uart.characterTime();
        // The error bits are stated directly here; the frame-format test below has the receiver
        // work them out.
        for (uint32_t errors : c.errors) f.uart.queueReceive('r', errors);
        f.clock.advanceTo(static_cast<Picos>(c.errors.size()) * character);
        EXPECT_EQ(f.uart.read(Uart::kRis, 4), c.ris);
        // In the overrun case RX is set too but masked, so it is taken out before deciding whether
        // the line should be up.
        EXPECT_EQ(f.uart.interruptAsserted(0), (c.ris & ~Uart::kIntRx) != 0);
        EXPECT_EQ(f.uart.read(Uart::kDr, 4), c.dr);
        // DR has been read by now, and the error sources are still there to be cleared: reading
        // the character does not do it.
        f.uart.write(Uart::kIcr, Uart::kIntSources, 4);
        EXPECT_EQ(f.uart.read(Uart::kRis, 4), 0u);
        EXPECT_FALSE(f.uart.interruptAsserted(0));
    }
}

// Sender and receiver may disagree about the frame. The receiver samples the sender's bits at the
// places its own format gives them, so a wrong setting yields the wrong data or error flags it
// would on a real line.
TEST(UartModel, TheReceiverReadsTheSendersFrameInItsOwnFormat) {
    struct FormatCase {
        const char *sender;
        uint32_t lcrh;  // the UART's format, FIFOs on
        uint8_t byte;
        uint32_t dr;    // what the firmware reads
    };
    // In LCRH, 0x70 is 8 data bits, 0x50 is 7 and 0x10 is 5. Adding 0x06 asks for even parity, and
    // 0xF2 and 0xF6 for a parity bit fixed at mark and at space. 'C' is 0x43, three ones, so its
    // even parity bit is 1 and the sender's stop bit happens to match it.
    const FormatCase cases[] = {
        {"8N1", 0x70, 'A', 'A'},
        // 7 bits: the stop sample falls on the sender's d7.
        {"8N1", 0x50, 0x41, 0x41 | Uart::kDrFe},
        {"8N1", 0x50, 0xC1, 0x41},
        // 8 bits of a 7-bit frame: d7 is the sender's stop bit.
        {"7N1", 0x70, 'A', 0xC1},
        // Even parity of 'A' is 0; the sender's stop bit is 1 there.
        {"8N1", 0x76, 'A', 'A' | Uart::kDrPe},
        {"8N1", 0x76, 'C', 'C'},
        // The parity bit (0 for 'A') where the stop bit should be.
        {"8E1", 0x70, 'A', 'A' | Uart::kDrFe},
        {"8E1", 0x76, 'A', 'A'},
        // Five data bits of 0x00 and a stop sample on d5: all low, a break.
        {"8N1", 0x10, 0x00, Uart::kDrBe},
        {"8M1", 0xF6, 'A', 'A' | Uart::kDrPe},  // mark into space
        {"8M1", 0xF2, 'A', 'A'},                // mark into mark
        {"8N2", 0x70, 'A', 'A'},                // only the first stop bit counts
    };
    for (const FormatCase &c : cases) {
        SCOPED_TRACE(std::string(c.sender) + " into LCRH " + std::to_string(c.lcrh));
        UartFixture f;
        f.configure(8, 44, c.lcrh);
        // The result is dereferenced directly, so a sender string added to the table has to be one
        // that parse() accepts.
        f.uart.setSenderFormat(*FrameFormat::parse(c.sender));
        f.uart.queueReceive(c.byte);
        // One character time of the receiver's own format, even where the sender's frame is
        // longer.
        f.clock.advanceTo(f.uart.characterTime());
        EXPECT_EQ(f.uart.read(Uart::kRis, 4) & (Uart::kIntFe | Uart::kIntPe | Uart::kIntBe),
                  (c.dr >> 1) & (Uart::kIntFe | Uart::kIntPe | Uart::kIntBe));  // DR bits 8-10 are RIS 7-9
        EXPECT_EQ(f.uart.read(Uart::kDr, 4), c.dr);
    }
}

// A masked source is still recorded in RIS; the mask decides whether it reaches MIS, the interrupt
// line and the predicted wake-up time.
TEST(UartInterrupts, MaskedSourcesNeitherAssertNorWake) {
    UartFixture f;
    f.configure(8, 44, k8N1NoFifo);
    // With the FIFOs off this sets the transmit source at once, so a source is already pending
    // when the next change is asked for.
    f.uart.write(Uart::kDr, 'x', 4);
    f.uart.queueReceive('r');
    EXPECT_EQ(f.uart.nextInterruptChange(), kNever);  // IM is 0
    // The received character is in after one character time and times out at 4.2, so the three
    // sources have been set by now.
    f.clock.advanceTo(10 * f.uart.characterTime());
    EXPECT_EQ(f.uart.read(Uart::kRis, 4), Uart::kIntTx | Uart::kIntRx | Uart::kIntRt);
    EXPECT_EQ(f.uart.read(Uart::kMis, 4), 0u);
    EXPECT_FALSE(f.uart.interruptAsserted(0));
    // Unmasking a source that is already set raises the line at once; nothing new has to happen.
    f.uart.write(Uart::kIm, Uart::kIntRt, 4);
    EXPECT_EQ(f.uart.read(Uart::kMis, 4), Uart::kIntRt);
    EXPECT_TRUE(f.uart.interruptAsserted(0));
    // Reset drops the recorded sources too, not just the mask.
    f.uart.reset();
    EXPECT_EQ(f.uart.read(Uart::kRis, 4), 0u);
}

// GPIO

TEST(GpioModel, APinsFunctionIsItsWholeFourBitPctlField) {
    // The problem text doubles as the expected answer of routes(): empty for a routed pin.
    struct PctlCase {
        uint32_t pctl;
        unsigned pin;
        const char *problem;  // empty: routed to function 1
    };
    // Pin n owns bits 4n+3 to 4n of PCTL, so pin 1 has bits 7:4 and pin 7 bits 31:28. In 0x90 the
    // field of pin 1 is 9, binary 1001, whose low three bits alone would look like function 1.
    const PctlCase cases[] = {
        {0x00000010, 1, ""},
        {0x00000090, 1, "PCTL bits 7:4 are 9, not 1"},    // 3 bits of it would read 1
        {0x000000F0, 1, "PCTL bits 7:4 are 15, not 1"},
        {0x00000008, 0, "PCTL bits 3:0 are 8, not 1"},
        {0x00000811, 1, ""},                              // the neighbours' fields are theirs
        {0x00000811, 0, ""},
        {0x00000181, 1, "PCTL bits 7:4 are 8, not 1"},
        {0x90000010, 7, "PCTL bits 31:28 are 9, not 1"},
        {0x10000000, 7, ""},
    };
    for (const PctlCase &c : cases) {
        SCOPED_TRACE(c.pctl);
        Gpio gpio("gpioa", 'A', Gpio::kPortABase);
        // The alternate function and the digital enable are on for all pins, which leaves PCTL as
        // the one setting that can stand in the way.
        gpio.write(Gpio::kAfsel, 0xFF, 4);
        gpio.write(Gpio::kDen, 0xFF, 4);
        gpio.write(Gpio::kPctl, c.pctl, 4);
        // routes() and routeProblem() must agree: a pin is routed exactly when there is no problem
        // to report.
        EXPECT_EQ(gpio.routes(c.pin, 1), std::string(c.problem).empty());
        EXPECT_EQ(gpio.routeProblem(c.pin, 1), c.problem);
    }
}

// Goes through the sense settings on one output pin that the test drives itself, then checks that
// the mask gates the line but not the raw status.
TEST(GpioModel, InterruptsSenseThePinsAsDataReadsThem) {
    struct SenseCase {
        const char *what;
        uint32_t is, ibe, iev;
        std::vector<uint32_t> data;  // written in turn to pin 0, an output
        uint32_t ris;                // bit 0 afterwards
    };
    // IS chooses level over edge, IBE both edges, and IEV the rising edge or high level. An edge
    // stays recorded after the pin moves back, while a level disappears with the pin.
    const SenseCase cases[] = {
        {"rising edge", 0, 0, 1, {1}, 1},
        {"rising edge: a falling one does not count", 0, 0, 1, {1, 0}, 1},
        {"falling edge: not yet", 0, 0, 0, {1}, 0},
        {"falling edge", 0, 0, 0, {1, 0}, 1},
        {"both edges", 0, 1, 0, {1}, 1},
        {"the same level again is no edge", 0, 0, 1, {0, 0}, 0},
        {"high level while high", 1, 0, 1, {1}, 1},
        {"high level gone with the level", 1, 0, 1, {1, 0}, 0},
        {"low level while low", 1, 0, 0, {0}, 1},
    };
    for (const SenseCase &c : cases) {
        SCOPED_TRACE(c.what);
        Gpio gpio("gpioa", 'A', Gpio::kPortABase);
        // The pin is an output, so the data written below is what it senses.
        gpio.write(Gpio::kDir, 0x01, 4);
        gpio.write(Gpio::kIs, c.is, 4);
        gpio.write(Gpio::kIbe, c.ibe, 4);
        gpio.write(Gpio::kIev, c.iev, 4);
        // The offset masks pin 0, so the other pins stay as they were.
        for (uint32_t value : c.data) gpio.write(Gpio::kData + (0x01 << 2), value, 4);
        EXPECT_EQ(gpio.read(Gpio::kRis, 4) & 1, c.ris);
        EXPECT_EQ(gpio.read(Gpio::kMis, 4) & 1, 0u);  // IM clear
        EXPECT_FALSE(gpio.interruptAsserted(0));
        // Unmasking comes after the first checks, so that the same recorded state is seen first
        // without and then with the line.
        gpio.write(Gpio::kIm, 0x01, 4);
        EXPECT_EQ(gpio.read(Gpio::kMis, 4) & 1, c.ris);
        EXPECT_EQ(gpio.interruptAsserted(0), c.ris != 0);
        gpio.write(Gpio::kIcr, 0x01, 4);
        // ICR clears an edge; a level stays while it lasts.
        EXPECT_EQ(gpio.read(Gpio::kRis, 4) & 1, c.is ? c.ris : 0u);
    }
    // An input pin reads low: nothing on the board drives it. Turning an
    // output that drove high into an input is a falling edge.
    Gpio gpio("gpioa", 'A', Gpio::kPortABase);
    gpio.write(Gpio::kDir, 0x02, 4);
    // A rising edge on pin 1, while the sense registers at reset ask for falling ones, so nothing
    // is recorded.
    gpio.write(Gpio::kData + (0x02 << 2), 0x02, 4);
    EXPECT_EQ(gpio.read(Gpio::kRis, 4), 0u);  // falling edges sensed, none yet
    gpio.write(Gpio::kDir, 0x00, 4);
    EXPECT_EQ(gpio.read(Gpio::kRis, 4), 0x02u);
}

// Starts from the one right combination and changes one setting at a time, so each row fails for a
// single reason.
TEST(GpioModel, AnAnalogPinNeedsAllFourSettings) {
    struct AnalogCase {
        const char *what;
        uint32_t dir, afsel, den, amsel;
        bool analog;
    };
    // The value 0x8 is the bit of pin 3 in each of the registers.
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
        // Pin 2 has none of these bits set, so the answer must come from the pin's own bit.
        EXPECT_FALSE(gpio.pinIsAnalog(2));
    }
}

// ADC

struct AdcFixture {
    Clock clock;
    // The channels and times the ADC asks for, in order. Declared before adc, whose callback fills
    // it.
    std::vector<std::pair<unsigned, Picos>> conversions;
    // Returns 100 plus the channel, so a value read from a FIFO tells which channel it came from.
    Adc adc{clock, [this](unsigned channel, Picos when) {
                conversions.push_back({channel, when});
                return 100 + channel;
            }};

    // Sets up a sequencer before enabling it. The enable is read back and extended, so sequencers
    // enabled earlier stay on.
    void sequence(unsigned seq, uint32_t mux, uint32_t ctl) {
        const uint32_t base = Adc::kSsBase + Adc::kSsStride * seq;
        adc.write(base + Adc::kSsMux, mux, 4);
        adc.write(base + Adc::kSsCtl, ctl, 4);
        adc.write(Adc::kActss, adc.read(Adc::kActss, 4) | 1u << seq, 4);
    }
    // Reading takes the oldest result out, and on an empty FIFO records an underflow, so a test
    // must not call it just to look.
    uint32_t fifo(unsigned seq) { return adc.read(Adc::kSsBase + Adc::kSsStride * seq + Adc::kSsFifo, 4); }
    // Safe to call between FIFO reads, as it neither removes a result nor counts as an underflow.
    uint32_t fstat(unsigned seq) {
        return adc.read(Adc::kSsBase + Adc::kSsStride * seq + Adc::kSsFstat, 4);
    }
};

TEST(AdcModel, PassConvertsStepsInOrderAndRaisesTheFlagAtTheIeStep) {
    AdcFixture f;
    // Sequencer 1: channels 3, 0, 2; the flag after step 1, the end at step 2.
    f.sequence(1, 0x203, 0x240);
    // The trigger is at time 0 and a conversion takes a microsecond, so the flag step, the second,
    // ends at two.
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
    // The times are those of the conversions, one microsecond apart, although the model was last
    // brought up to date at ten.
    EXPECT_EQ(f.conversions, expected);
    EXPECT_EQ(f.fifo(1), 103u);
    EXPECT_EQ(f.fifo(1), 100u);
    EXPECT_EQ(f.fifo(1), 102u);
    EXPECT_TRUE(f.fstat(1) & Adc::kFstatEmpty);
    EXPECT_EQ(f.adc.read(Adc::kUstat, 4), 0u);
    // A fourth read when three results were stored; the empty flag above was reached without an
    // underflow, and this read is what sets it.
    f.fifo(1);
    EXPECT_EQ(f.adc.read(Adc::kUstat, 4), 1u << 1);
    f.adc.write(Adc::kIsc, 1u << 1, 4);
    EXPECT_EQ(f.adc.read(Adc::kRis, 4), 0u);
}

// The four sequencers have FIFOs of 8, 4, 4 and 1 results. One full-length pass fills a FIFO
// exactly and a second, with nothing read, overflows it.
TEST(AdcModel, FifoDepthsAndOverflow) {
    struct DepthCase {
        unsigned seq;
        unsigned depth;
    };
    for (const DepthCase &c : {DepthCase{0, 8}, DepthCase{1, 4}, DepthCase{2, 4}, DepthCase{3, 1}}) {
        SCOPED_TRACE(c.seq);
        AdcFixture f;
        // END is bit 1 of a step's four bits. For a depth of 4 the shift is 4 × 3 + 1 = 13, which
        // gives 0x2000 and ends the pass at step 3.
        f.sequence(c.seq, 0, 1u << (4 * (c.depth - 1) + 1));  // END at the last step
        for (unsigned pass = 0; pass < 2; ++pass) {
            f.adc.write(Adc::kPssi, 1u << c.seq, 4);
            // A pass takes at most 8 µs, so each one has finished before the next trigger.
            f.clock.advanceTo(f.clock.now() + 100 * kMicrosecond);
            f.adc.update();
        }
        EXPECT_TRUE(f.fstat(c.seq) & Adc::kFstatFull);
        EXPECT_EQ(f.adc.read(Adc::kOstat, 4), 1u << c.seq);
        // Exactly as many reads as the FIFO is deep must empty it: the second pass added nothing.
        for (unsigned i = 0; i < c.depth; ++i) f.fifo(c.seq);
        EXPECT_TRUE(f.fstat(c.seq) & Adc::kFstatEmpty);
    }
}

// The line is listed apart from the flag time because the flag is set whether or not the mask lets
// it through.
struct AdcInterruptCase {
    const char *what;
    unsigned seq;
    uint32_t ctl;  // SSCTL: 4 bits per step (IE 0x4, END 0x2)
    uint32_t im;
    Picos flagAt;  // when RIS sets; kNever: not in this pass
    bool line;     // the sequencer's output once it has
};

// Each sequencer has its own interrupt line, made from its own raw flag and its own mask bit.
TEST(AdcModel, EachSequencersLineIsItsRisAndIm) {
    // Steps count from 0 and a conversion takes 1 µs. 0x2400 has IE on step 2 and END on step 3,
    // so the flag comes after three conversions. 0x6040 has IE on steps 1 and 3, and the first
    // sets it at 2 µs.
    const AdcInterruptCase cases[] = {
        {"sequencer 3, one step IE END", 3, 0x6, 0x8, kMicrosecond, true},
        {"masked: RIS without the line", 3, 0x6, 0x0, kMicrosecond, false},
        {"another sequencer's mask bit", 3, 0x6, 0x4, kMicrosecond, false},
        {"sequencer 1, IE on step 2 of 4", 1, 0x2400, 0x2, 3 * kMicrosecond, true},
        {"sequencer 2, IE on two steps: the first", 2, 0x6040, 0x4, 2 * kMicrosecond, true},
        {"sequencer 0, no IE step", 0, 0x2, 0x1, kNever, false},
        // The pass ends at its END step; an IE after it never comes.
        {"an IE step after END", 1, 0x0420, 0x2, kNever, false},
    };
    for (const AdcInterruptCase &c : cases) {
        SCOPED_TRACE(c.what);
        AdcFixture f;
        f.sequence(c.seq, 0, c.ctl);
        // The mask is in place before the trigger, since the prediction asked for below depends on
        // it.
        f.adc.write(Adc::kIm, c.im, 4);
        f.adc.write(Adc::kPssi, 1u << c.seq, 4);
        // A sleeping core skips to the moment the line can rise.
        EXPECT_EQ(f.adc.nextInterruptChange(), c.line ? c.flagAt : kNever);
        if (c.flagAt == kNever) {
            // Longer than the longest pass, so a flag that was merely late would be seen.
            f.clock.advanceTo(20 * kMicrosecond);
            EXPECT_EQ(f.adc.read(Adc::kRis, 4), 0u);
            for (unsigned i = 0; i < Adc::kSequencers; ++i) EXPECT_FALSE(f.adc.interruptAsserted(i));
            continue;
        }
        f.clock.advanceTo(c.flagAt - 1);
        EXPECT_EQ(f.adc.read(Adc::kRis, 4), 0u);
        EXPECT_FALSE(f.adc.interruptAsserted(c.seq));
        f.clock.advanceTo(c.flagAt);
        EXPECT_EQ(f.adc.read(Adc::kRis, 4), 1u << c.seq);
        // Read, ISC shows the raw flag through the mask; written, it clears the flag.
        EXPECT_EQ(f.adc.read(Adc::kIsc, 4), c.line ? 1u << c.seq : 0u);
        for (unsigned i = 0; i < Adc::kSequencers; ++i) {
            // The other sequencers' lines must stay down, and the index in the message tells which
            // one did not.
            EXPECT_EQ(f.adc.interruptAsserted(i), c.line && i == c.seq) << i;
        }
        EXPECT_EQ(f.adc.nextInterruptChange(), kNever);  // asserted until ISC is written
        // The clock has not moved since the flag was set, so a later IE step of the same pass has
        // not come yet and cannot set it again.
        f.adc.write(Adc::kIsc, 1u << c.seq, 4);
        EXPECT_EQ(f.adc.read(Adc::kRis, 4), 0u);
        EXPECT_FALSE(f.adc.interruptAsserted(c.seq));
    }
}

// A slow reader loses the newest result and not the oldest, and one that reads too often gets 0.
// Both are recorded in their own registers, apart from the interrupt flag.
TEST(AdcModel, ALateFirmwareOverflowsAndUnderflowsTheFifo) {
    Clock clock;
    // Each result is the time of its conversion in microseconds: 1 for the first pass and 6 for
    // the second, so the value read tells which was kept.
    Adc adc{clock, [](unsigned, Picos when) { return static_cast<uint32_t>(when / kMicrosecond); }};
    const uint32_t ss3 = Adc::kSsBase + 3 * Adc::kSsStride;
    adc.write(ss3 + Adc::kSsCtl, 0x6, 4);
    adc.write(Adc::kActss, 0x8, 4);
    adc.write(Adc::kIm, 0x8, 4);
    adc.write(Adc::kPssi, 0x8, 4);
    clock.advanceTo(5 * kMicrosecond);
    adc.write(Adc::kPssi, 0x8, 4);  // the first result not read yet: a pass into a full FIFO
    clock.advanceTo(10 * kMicrosecond);
    EXPECT_EQ(adc.read(Adc::kOstat, 4), 0x8u);
    EXPECT_EQ(adc.read(ss3 + Adc::kSsFifo, 4), 1u);  // the late result was dropped
    EXPECT_EQ(adc.read(Adc::kUstat, 4), 0u);
    EXPECT_EQ(adc.read(ss3 + Adc::kSsFifo, 4), 0u);  // empty
    EXPECT_EQ(adc.read(Adc::kUstat, 4), 0x8u);
    // Writing a sequencer's bit clears it in either register.
    adc.write(Adc::kOstat, 0x8, 4);
    adc.write(Adc::kUstat, 0x8, 4);
    EXPECT_EQ(adc.read(Adc::kOstat, 4) | adc.read(Adc::kUstat, 4), 0u);
    EXPECT_TRUE(adc.interruptAsserted(3));  // neither touches the flag
}

TEST(AdcModel, SampleRateSetsTheConversionTime) {
    AdcFixture f;
    EXPECT_EQ(f.adc.conversionTime(), kMicrosecond);  // 1 Msps out of reset
    // The reset setting 0x7 gives 1 µs a conversion; 0x3 makes it four times as long.
    f.adc.write(Adc::kPc, 0x3, 4);
    EXPECT_EQ(f.adc.conversionTime(), 4 * kMicrosecond);
}

// Three obstacles in turn: the sequencer is disabled, it listens to another trigger, or the
// converter is stalled. Each must leave no predicted flag time.
TEST(AdcModel, TriggersNeedAnEnabledProcessorTriggeredSequencer) {
    AdcFixture f;
    // Written directly, because sequence() would enable the sequencer as well.
    f.adc.write(Adc::kSsBase + Adc::kSsStride + Adc::kSsCtl, 0x6, 4);
    f.adc.write(Adc::kPssi, 1u << 1, 4);  // not enabled: ignored
    EXPECT_EQ(f.adc.flagSetAt(1), kNever);
    f.sequence(1, 0, 0x6);
    // Each sequencer has four bits in EMUX, so 0x50 gives sequencer 1 the source 5 and leaves
    // sequencer 0 on the processor.
    f.adc.write(Adc::kEmux, 0x50, 4);  // sequencer 1 on another trigger source
    f.adc.write(Adc::kPssi, 1u << 1, 4);
    EXPECT_EQ(f.adc.flagSetAt(1), kNever);
    // The trigger source is put back, which leaves the stall as the only thing in the way.
    f.adc.write(Adc::kEmux, 0, 4);
    f.adc.setStalled(true);
    f.adc.write(Adc::kPssi, 1u << 1, 4);
    f.clock.advanceTo(kPicosPerSecond);
    EXPECT_EQ(f.adc.read(Adc::kRis, 4), 0u);
    EXPECT_EQ(f.adc.flagSetAt(1), kNever);
}

// System control

TEST(SysCtlModel, ClockWordsGiveTheirSystemClock) {
    // The configuration word is the packed form that configWordToRegisters() unpacks; the
    // frequency is what the resulting RCC and RCC2 pair must give.
    struct ClockCase {
        uint32_t config;
        uint32_t hz;
    };
    // Frequencies are whole hertz: 400 MHz / 7 is 57142857.14 and is expected without its
    // fraction.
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
        // The registers are passed in and updated in place, so each word starts from the reset
        // values and not from those the previous word left.
        uint32_t rcc = SysCtl::kRccReset;
        uint32_t rcc2 = SysCtl::kRcc2Reset;
        SysCtl::configWordToRegisters(c.config, rcc, rcc2);
        EXPECT_EQ(SysCtl::systemHzFor(rcc, rcc2), c.hz);
    }
    // Out of reset the system runs from the precision oscillator.
    EXPECT_EQ(SysCtl::systemHzFor(SysCtl::kRccReset, SysCtl::kRcc2Reset), kPioscHz);
}

// The previous test checks the arithmetic; this one checks that writing the registers changes the
// shared clock.
TEST(SysCtlModel, RegistersDriveTheClock) {
    Clock clock;
    SysCtl sysctl(clock);
    // The present contents are read first, since the word is merged into them before they are
    // written back.
    uint32_t rcc = sysctl.read(SysCtl::kRcc, 4);
    uint32_t rcc2 = sysctl.read(SysCtl::kRcc2, 4);
    SysCtl::configWordToRegisters(0xC1000540, rcc, rcc2);
    sysctl.write(SysCtl::kRcc, rcc, 4);
    sysctl.write(SysCtl::kRcc2, rcc2, 4);
    EXPECT_EQ(clock.systemHz(), 80000000u);
    // No time has passed since the writes: the model reports the PLL locked without a delay, so
    // firmware that polls for it does not hang.
    EXPECT_TRUE(sysctl.read(SysCtl::kRis, 4) & SysCtl::kRisPllLock);
}

// Follows one peripheral family from clock gate to ready bit. Three things must hold for an
// instance to be ready: it is present, its gate is open, and the delay since the opening has
// passed.
TEST(SysCtlModel, PeripheralIsReadyAFewCyclesAfterEnable) {
    Clock clock;
    SysCtl sysctl(clock);
    sysctl.setReadyDelayCycles(16);
    // Only instance 0 of family 0x38 is made present; instance 1 is used below as the one the chip
    // lacks.
    sysctl.setPresent(0x38, 0, true);
    std::vector<std::pair<uint32_t, bool>> gates;
    // Packs the family and the instance into one number, so that family 0x38, instance 0 becomes
    // 0x3800.
    sysctl.setGateListener([&](uint32_t family, uint32_t instance, bool on) {
        gates.push_back({family << 8 | instance, on});
    });
    EXPECT_EQ(sysctl.read(SysCtl::kPp + 0x38, 4), 1u);
    EXPECT_EQ(sysctl.read(SysCtl::kPr + 0x38, 4), 0u);
    sysctl.write(SysCtl::kRcgc + 0x38, 1, 4);
    EXPECT_EQ(gates, (std::vector<std::pair<uint32_t, bool>>{{0x3800, true}}));
    // One cycle short of the delay of 16, so the ready bit must still be clear; the next cycle
    // sets it.
    clock.advanceCycles(15);
    EXPECT_EQ(sysctl.read(SysCtl::kPr + 0x38, 4), 0u);
    clock.advanceCycles(1);
    EXPECT_EQ(sysctl.read(SysCtl::kPr + 0x38, 4), 1u);
    // An instance the chip lacks is not clocked and never becomes ready.
    sysctl.write(SysCtl::kRcgc + 0x38, 3, 4);
    clock.advanceCycles(1000);
    // The bit of the absent instance is not stored, although 3 was written.
    EXPECT_EQ(sysctl.read(SysCtl::kRcgc + 0x38, 4), 1u);
    EXPECT_EQ(sysctl.read(SysCtl::kPr + 0x38, 4), 1u);
    EXPECT_EQ(sysctl.readyAt(0x38, 1), kNever);
    // The second write told the listener nothing: instance 0 was already on, and instance 1 does
    // not exist.
    EXPECT_EQ(gates.size(), 1u);
    // Its gate closed it is never ready; an instance made absent neither.
    EXPECT_EQ(sysctl.readyAt(0x38, 0), 16 * (kPicosPerSecond / kPioscHz));
    sysctl.write(SysCtl::kRcgc + 0x38, 0, 4);
    EXPECT_EQ(sysctl.readyAt(0x38, 0), kNever);
    // Opening the gate again gives a new ready time, so that the last check starts from an
    // instance that would become ready.
    sysctl.write(SysCtl::kRcgc + 0x38, 1, 4);
    EXPECT_NE(sysctl.readyAt(0x38, 0), kNever);
    sysctl.setPresent(0x38, 0, false);
    EXPECT_EQ(sysctl.readyAt(0x38, 0), kNever);
}

TEST(ClockModel, CyclesAtOddFrequenciesDoNotDrift) {
    Clock clock;
    clock.setSystemHz(3000000);  // 333333.3 ps per cycle
    // Rounding each cycle down to 333333 ps would lose a third of a picosecond every time, a full
    // microsecond over these three million cycles. The clock has to carry the remainder.
    for (int i = 0; i < 3000000; ++i) clock.advanceCycles(1);
    EXPECT_EQ(clock.now(), kPicosPerSecond);
}

// How many of the next cycles start before a moment (where the block path
// splits a block for an interrupt), against the starts advanceCycles walks
// to one by one: at a clock that divides 1e12 evenly and at two that do not
// (with a remainder carried from cycles before), each start, just before
// and just after it.
TEST(ClockModel, CountsTheCyclesThatStartBeforeAMoment) {
    struct Rate {
        uint32_t hz;
        uint64_t before;  // cycles run first
    };
    // A cycle lasts exactly 62500 ps at 16 MHz, 333333 and a third at 3 MHz, and just under 15000
    // at 66666667 Hz. The cycles run first leave a fraction behind in the last two.
    for (const Rate rate : {Rate{16000000, 0}, Rate{3000000, 1}, Rate{66666667, 5}}) {
        SCOPED_TRACE(rate.hz);
        Clock clock;
        clock.setSystemHz(rate.hz);
        clock.advanceCycles(rate.before);
        std::vector<Picos> starts;
        // A copy walks ahead to find the starts while the original stays put; the copy takes the
        // carried remainder with it, or its starts would differ.
        Clock walk = clock;
        for (int i = 0; i < 10; ++i) {
            starts.push_back(walk.now());
            walk.advanceCycles(1);
        }
        for (uint64_t i = 1; i < 10; ++i) {
            // Before the start of cycle i exactly i cycles, 0 to i - 1, have started. The start
            // itself does not count as before, so the number rises one picosecond later.
            EXPECT_EQ(clock.cyclesStartingBefore(starts[i] - 1, 10), i) << i;
            EXPECT_EQ(clock.cyclesStartingBefore(starts[i], 10), i) << i;
            EXPECT_EQ(clock.cyclesStartingBefore(starts[i] + 1, 10), i + 1) << i;
        }
        // The next cycle starts now, which is not before now.
        EXPECT_EQ(clock.cyclesStartingBefore(clock.now(), 10), 0u);
        // Ten cycles start before this moment, but the limit passed in is five.
        EXPECT_EQ(clock.cyclesStartingBefore(starts[9] + 1, 5), 5u);  // no more than asked
        // kNever works as a moment beyond the limit, so a caller with no interrupt due gets its
        // whole block.
        EXPECT_EQ(clock.cyclesStartingBefore(kNever, 7), 7u);
    }
}

// The core clock runs on through a wait: its cycles are the time at the
// clock's rate, at each rate for the time it ran at it.
TEST(ClockModel, CoreCyclesCountWaitsAtTheRateOfTheirTime) {
    Clock clock;
    clock.advanceCycles(100);                             // 16 MHz
    clock.advanceTo(clock.now() + kPicosPerMicrosecond);  // 16 more
    // cycles() leaves out waiting time, while coreCycles() includes it: 100 run plus 16 waited is
    // 116.
    EXPECT_EQ(clock.cycles(), 100u);
    EXPECT_EQ(clock.coreCycles(), 116u);
    clock.setSystemHz(80000000);
    clock.advanceTo(clock.now() + 10 * kPicosPerMicrosecond);  // 800
    clock.advanceCycles(4);
    // 116 + 800 + 4. Changing the rate must not recount the earlier time at the new speed.
    EXPECT_EQ(clock.coreCycles(), 920u);
    // Waits of a fraction of a cycle add up.
    clock.setSystemHz(3000000);
    // Three waits of 111111 ps come to 333333, a third of a picosecond short of a cycle at 3 MHz;
    // the single picosecond below completes it.
    for (int i = 0; i < 3; ++i) clock.advanceTo(clock.now() + 111111);
    EXPECT_EQ(clock.coreCycles(), 920u);
    clock.advanceTo(clock.now() + 1);
    EXPECT_EQ(clock.coreCycles(), 921u);
    // A wait too long for picoseconds·hz in 64 bits (10 s) keeps the
    // fraction a short one left: a third of a cycle, then two thirds.
    clock.advanceTo(clock.now() + 111111);
    // Ten seconds are 10^13 ps, and times 3,000,000 Hz that is 3 × 10^19, above the 1.8 × 10^19
    // that 64 bits hold.
    clock.advanceTo(clock.now() + 10 * kPicosPerSecond);
    EXPECT_EQ(clock.coreCycles(), 921u + 30000000u);
    clock.advanceTo(clock.now() + 222223);
    // The third of a cycle from before the long wait and the two thirds after it make one more
    // cycle, so the long wait lost nothing.
    EXPECT_EQ(clock.coreCycles(), 921u + 30000001u);
}

// The cycle counter counts the core clock's cycles only while DEMCR.TRCENA
// and CTRL.CYCCNTENA are both set; stopped, it holds its value; written, it
// counts on from the value; it wraps at 32 bits.
TEST(DwtModel, TheCycleCounterCountsWhileTraceAndItsEnableAreOn) {
    Clock clock;
    Dwt dwt(clock);
    std::vector<std::string> warnings;
    dwt.setWarn([&warnings](const std::string &text) { warnings.push_back(text); });
    EXPECT_EQ(dwt.read(Dwt::kCtrl, 4), Dwt::kCtrlReset);
    // A step applies its settings in the order of the fields, then runs its cycles and reads the
    // counter.
    struct Step {
        const char *name;
        int trace;        // -1: leave, 0/1: DEMCR.TRCENA
        int enable;       // -1: leave, 0/1: CTRL.CYCCNTENA
        int64_t write;    // -1: none, else a value for CYCCNT
        uint64_t cycles;  // run this many, then read
        uint32_t reads;
    };
    // The steps build on each other, since one counter runs through them: 50, then 75, then 85,
    // held and overwritten with 1000, then 1005. In the last, 0xFFFFFFF0 + 0x20 wraps to 0x10.
    const Step steps[] = {
        {"neither", -1, -1, -1, 50, 0},
        {"enable without trace", -1, 1, -1, 50, 0},
        {"trace on", 1, -1, -1, 50, 50},
        {"counts on", -1, -1, -1, 25, 75},
        {"enable off holds", -1, 0, -1, 50, 75},
        {"enable on again", -1, 1, -1, 10, 85},
        {"trace off holds", 0, -1, -1, 40, 85},
        {"written while stopped", -1, -1, 1000, 40, 1000},
        {"trace on again", 1, -1, -1, 5, 1005},
        {"written while counting", -1, -1, 0xFFFFFFF0, 0x20, 0x10},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.name);
        if (step.trace >= 0) dwt.setTraceEnabled(step.trace == 1);
        // The reset value is written along with the enable bit so that the other bits of CTRL keep
        // what they had.
        if (step.enable >= 0) dwt.write(Dwt::kCtrl, Dwt::kCtrlReset | static_cast<uint32_t>(step.enable), 4);
        if (step.write >= 0) dwt.write(Dwt::kCyccnt, static_cast<uint32_t>(step.write), 4);
        clock.advanceCycles(step.cycles);
        EXPECT_EQ(dwt.read(Dwt::kCyccnt, 4), step.reads);
    }
    // Waits count too.
    clock.advanceTo(clock.now() + kPicosPerMicrosecond);
    // One microsecond at the reset rate of 16 MHz is 16 cycles, on top of the 0x10 the last step
    // left.
    EXPECT_EQ(dwt.read(Dwt::kCyccnt, 4), 0x10u + 16);
    // NUMCOMP stays; the counter's enable without trace was said once.
    dwt.write(Dwt::kCtrl, 0, 4);
    // Writing 0 turned the enable off but left the fixed bits, so the register reads as it did out
    // of reset.
    EXPECT_EQ(dwt.read(Dwt::kCtrl, 4), Dwt::kCtrlReset);
    // The second step set the enable while trace was off, which is the one case that warns. Later
    // steps with the same combination stay quiet.
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("TRCENA"), std::string::npos);
}

// DEMCR in the system control block: TRCENA is heard as it changes.
TEST(ScbModel, DemcrTrcenaIsHeard) {
    Cpu cpu;
    // Scb needs an exception model and that needs a Cpu and a callback; none of them has a part in
    // this register, so the callback just returns true.
    ExceptionModel exceptions(cpu, [](uint32_t, uint32_t) { return true; });
    Scb scb(exceptions);
    std::vector<bool> heard;
    scb.setTraceListener([&heard](bool on) { heard.push_back(on); });
    // Bit 0 is set as well so that the next write can change DEMCR without changing TRCENA.
    scb.write(Scb::kDemcr, Scb::kDemcrTrcena | 1, 4);
    scb.write(Scb::kDemcr, Scb::kDemcrTrcena, 4);
    scb.write(Scb::kDemcr, 0, 4);
    // Three writes but two calls: the middle one left TRCENA set, so there was nothing to report.
    EXPECT_EQ(heard, (std::vector<bool>{true, false}));
    EXPECT_FALSE(scb.traceEnabled());
}

}  // namespace
}  // namespace boardsim
