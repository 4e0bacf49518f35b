// The signal trace (board/signal_trace.*) and the VCD writer (host/vcd.*):
// a frame's bits from its format, changes handed over in time order, pins
// that carry UART0's lines, the signal names, and the file's grammar.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "board/signal_trace.h"
#include "host/vcd.h"

namespace boardsim {
namespace {

struct Change {
    Picos when;
    std::string name;
    std::string value;
    bool operator==(const Change &) const = default;
};

std::ostream &operator<<(std::ostream &out, const Change &c) {
    return out << c.when << ' ' << c.name << '=' << c.value;
}

// Keeps what it is given, by signal name.
class Recorder final : public SignalSink {
public:
    void begin(const std::vector<const SignalInfo *> &signals) override {
        for (const SignalInfo *signal : signals) names.emplace_back(signal->name);
    }
    void level(Picos when, unsigned id, char level) override {
        changes.push_back({when, names.at(id), std::string(1, level)});
    }
    void value(Picos when, unsigned id, double value) override {
        changes.push_back({when, names.at(id), std::to_string(value)});
    }
    void end(Picos when) override { ended = when; }

    std::vector<Change> of(const std::string &name, Picos after = 0) const {
        std::vector<Change> out;
        for (const Change &c : changes) {
            if (c.name == name && c.when >= after) out.push_back(c);
        }
        return out;
    }

    std::vector<std::string> names;
    std::vector<Change> changes;
    Picos ended = 0;
};

constexpr Picos kBit = 1000;  // picoseconds a bit, for round numbers

// A port as the firmware leaves it after some register writes.
std::unique_ptr<Gpio> port(char letter, std::initializer_list<std::pair<uint32_t, uint32_t>> writes) {
    auto gpio = std::make_unique<Gpio>(letter == 'A' ? "gpioa" : "gpioe", letter,
                                       letter == 'A' ? Gpio::kPortABase : Gpio::kPortEBase);
    for (const auto &[offset, value] : writes) gpio->write(offset, value, 4);
    return gpio;
}

struct FrameCase {
    const char *what;
    uint8_t byte;
    uint32_t lcrh;
    // The line's level in each bit time, start bit first, up to the last
    // stop bit.
    std::string bits;
};

TEST(SignalTrace, AFramesBitsFollowItsFormat) {
    constexpr uint32_t k8 = 0x60, k7 = 0x40, k5 = 0x00;
    const std::vector<FrameCase> cases = {
        {"8N1, LSB first", 0x41, k8, "0100000101"},
        {"8N1 all ones", 0xFF, k8, "0111111111"},
        {"7 bits drop the top bit", 0xC1, k7, "010000011"},
        {"5 bits, two stop bits", 0x13, k5 | Uart::kLcrhStp2, "0110011" "1"},
        {"8E1: even number of ones gets 0", 0x03, k8 | Uart::kLcrhPen | Uart::kLcrhEps, "0110000000" "1"},
        {"8E1: odd number of ones gets 1", 0x01, k8 | Uart::kLcrhPen | Uart::kLcrhEps, "0100000001" "1"},
        {"8O1: even number of ones gets 1", 0x03, k8 | Uart::kLcrhPen, "0110000001" "1"},
        {"stick parity with EPS sends 0", 0x01, k8 | Uart::kLcrhPen | Uart::kLcrhEps | Uart::kLcrhSps, "0100000000" "1"},
        {"stick parity without EPS sends 1", 0x03, k8 | Uart::kLcrhPen | Uart::kLcrhSps, "0110000001" "1"},
    };
    for (const FrameCase &c : cases) {
        SCOPED_TRACE(c.what);
        Recorder sink;
        SignalTrace trace(sink, SignalTrace::select("uart0"));
        const auto a = port('A', {});
        const auto e = port('E', {});
        trace.start(nullptr, *a, *e);
        const Picos start = 5 * kBit;
        const auto bits = static_cast<Picos>(std::string(c.bits).size());
        ASSERT_EQ(bits, Uart::frameBitsFor(c.lcrh));
        // The UART sends in its LCRH's format; the host's sender frames RX
        // in its own, here the same one, over a span of the UART's bits.
        trace.transmitted({c.byte, start, start + bits * kBit, c.lcrh});
        trace.received({c.byte, start, 2 * bits * kBit, static_cast<unsigned>(bits), FrameFormat::ofLcrh(c.lcrh)});
        trace.finish(start + 40 * kBit);
        // Sample the recorded lines in the middle of every bit.
        for (const auto &[name, bitTime] : {std::pair<const char *, Picos>{"uart0_tx", kBit}, {"uart0_rx", 2 * kBit}}) {
            std::string seen;
            for (Picos i = 0; i < bits; ++i) {
                char level = '?';
                for (const Change &change : sink.of(name)) {
                    if (change.when <= start + i * bitTime + bitTime / 2) level = change.value[0];
                }
                seen += level;
            }
            EXPECT_EQ(seen, c.bits) << name;
            EXPECT_EQ(sink.of(name).back().value, "1") << name << ": the line ends idle";
        }
    }
}

TEST(SignalTrace, ChangesGoOutInTimeOrderOnceSettled) {
    Recorder sink;
    SignalTrace trace(sink, SignalTrace::select("uart0_tx,pe0"));
    const auto a = port('A', {});
    auto e = port('E', {});
    trace.start(nullptr, *a, *e);
    sink.changes.clear();
    // PE0 as an output driven high at 50, then a frame from 10 to 110 that
    // the UART reports only once it has ended.
    e->write(Gpio::kDen, 1, 4);
    e->write(Gpio::kDir, 1, 4);
    e->write(Gpio::kData + 0x3FC, 1, 4);
    trace.portWritten(50 * kBit, *e);
    trace.settle(60 * kBit, 10 * kBit);  // the frame in progress started at 10
    EXPECT_TRUE(sink.changes.empty()) << "a change after the settled time went out early";
    trace.transmitted({0x00, 10 * kBit, 110 * kBit, 0x60});
    trace.settle(120 * kBit, 120 * kBit);
    const std::vector<Change> expected = {
        {10 * kBit, "uart0_tx", "0"}, {50 * kBit, "pe0", "1"}, {100 * kBit, "uart0_tx", "1"}};
    EXPECT_EQ(sink.changes, expected);
}

TEST(SignalTrace, PinsShowWhatDrivesThem) {
    Recorder sink;
    SignalTrace trace(sink, SignalTrace::select("gpioa,gpioe"));
    // PA0/PA1 given to UART0, PA2 to another function, PA3 an output at 1,
    // PA4 an output at 0, PA5 an input; PE3 analog.
    const auto a = port('A', {{Gpio::kAfsel, 0x07}, {Gpio::kDen, 0x3F}, {Gpio::kPctl, 0x211},
                              {Gpio::kDir, 0x18}, {Gpio::kData + 0x3FC, 0x08}});
    const auto e = port('E', {{Gpio::kAfsel, 0x08}, {Gpio::kAmsel, 0x08}});
    trace.start(nullptr, *a, *e);
    trace.received({0x00, 10 * kBit, 10 * kBit, 10, FrameFormat{}});
    trace.finish(30 * kBit);
    const std::vector<std::pair<const char *, const char *>> atStart = {
        {"pa0", "1"}, {"pa1", "1"}, {"pa2", "x"}, {"pa3", "1"}, {"pa4", "0"},
        {"pa5", "z"}, {"pa6", "z"}, {"pe3", "z"}};
    for (const auto &[name, level] : atStart) {
        ASSERT_FALSE(sink.of(name).empty()) << name;
        EXPECT_EQ(sink.of(name).front(), (Change{0, name, level})) << name;
    }
    // PA0 carries the RX line (start bit and eight zeros); PA1 stays idle.
    EXPECT_EQ(sink.of("pa0", 1), (std::vector<Change>{{10 * kBit, "pa0", "0"}, {19 * kBit, "pa0", "1"}}));
    EXPECT_TRUE(sink.of("pa1", 1).empty());
    EXPECT_EQ(sink.ended, 30 * kBit);
}

TEST(SignalTrace, AnalogInputsAreSampledAtTheirRateAndExceptionsWhenTheyChange) {
    Recorder sink;
    SignalTrace trace(sink, SignalTrace::select("analog,exception"));
    const auto a = port('A', {});
    const auto e = port('E', {});
    trace.start([](unsigned channel, Picos when) { return channel + static_cast<double>(when) / 1e12; }, *a, *e);
    trace.exception(150 * kPicosPerMicrosecond, 3);
    trace.finish(250 * kPicosPerMicrosecond);
    const Picos period = SignalTrace::kAnalogPeriod;
    ASSERT_EQ(sink.of("ain1").size(), 3u);  // 0, 100 and 200 us
    EXPECT_EQ(sink.of("ain1")[2], (Change{2 * period, "ain1", std::to_string(1 + 2 * period / 1e12)}));
    EXPECT_EQ(sink.of("exception"),
              (std::vector<Change>{{0, "exception", std::to_string(0.0)},
                                   {150 * kPicosPerMicrosecond, "exception", std::to_string(3.0)}}));
}

TEST(SignalTrace, NamesAreCheckedAndListed) {
    const std::vector<SignalInfo> &all = SignalTrace::signals();
    std::set<std::string> names;
    for (const SignalInfo &signal : all) EXPECT_TRUE(names.insert(signal.name).second) << signal.name;
    const std::vector<bool> some = SignalTrace::select("uart0_tx, gpioe");
    unsigned chosen = 0;
    for (size_t i = 0; i < all.size(); ++i) {
        const bool expected = std::string(all[i].name) == "uart0_tx" || std::string(all[i].scope) == "gpioe";
        EXPECT_EQ(some[i], expected) << all[i].name;
        chosen += some[i];
    }
    EXPECT_EQ(chosen, 9u);
    for (const char *bad : {"uart0_tx,bogus", "", "uart0_tx,,pa0"}) {
        try {
            SignalTrace::select(bad);
            ADD_FAILURE() << "accepted '" << bad << "'";
        } catch (const std::invalid_argument &error) {
            const std::string text = error.what();
            EXPECT_NE(text.find("uart0_rx, pa0"), std::string::npos) << text;
            if (std::string(bad).find("bogus") != std::string::npos) {
                EXPECT_NE(text.find("'bogus'"), std::string::npos);
            }
        }
    }
}

std::string vcdOf(void (*write)(VcdWriter &)) {
    std::ostringstream out;
    VcdWriter vcd(out);
    static const SignalInfo wire{"uart0", "uart0_tx", false, ""};
    static const SignalInfo real{"analog", "ain0", true, ""};
    vcd.begin({&wire, &real});
    write(vcd);
    return out.str();
}

TEST(VcdWriter, HeaderTimesAndChanges) {
    const std::string text = vcdOf([](VcdWriter &vcd) {
        vcd.level(0, 0, '1');
        vcd.value(0, 1, 1.65);
        vcd.level(8'680'600, 0, '0');   // 8680.6 ns: rounds up
        vcd.level(8'681'000, 0, '1');   // the same nanosecond: the last level counts
        vcd.level(17'000'000, 0, '1');  // no change: nothing written
        vcd.value(17'000'000, 1, 1.65);
        vcd.level(17'000'400, 0, '0');  // 17000.4 ns rounds down
        vcd.end(20'000'000);
    });
    const std::string expected =
        "$version boardsim $end\n$timescale 1ns $end\n$scope module board $end\n"
        "$scope module uart0 $end\n$var wire 1 ! uart0_tx $end\n$upscope $end\n"
        "$scope module analog $end\n$var real 64 \" ain0 $end\n$upscope $end\n"
        "$upscope $end\n$enddefinitions $end\n"
        "#0\n1!\nr1.65 \"\n#17000\n0!\n#20000\n";
    EXPECT_EQ(text, expected);
}

TEST(VcdWriter, IdentifierCodesAreDistinctAndAvoidTimeAndKeywordMarks) {
    std::set<std::string> codes;
    for (unsigned n = 0; n < 20000; ++n) {
        const std::string code = VcdWriter::code(n);
        EXPECT_EQ(code.find_first_of("#$ \n"), std::string::npos) << code;
        EXPECT_TRUE(codes.insert(code).second) << n;
    }
}

}  // namespace
}  // namespace boardsim
