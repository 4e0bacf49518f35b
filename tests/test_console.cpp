// The serial console on the host: port binding, raw output and the formatter,
// observed at the driver calls and at each UARTwrite call.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "chip.h"
#include "fake_driverlib.h"
#include "uartstdio.h"
#include "uartwrite_spy.h"

using Strings = std::vector<std::string>;

namespace {

constexpr uint32_t kUart0 = kUart0Base;

// Each test starts bound to UART0 with empty records. The fake driver shows what reached the wire,
// the spy shows how the output was cut into UARTwrite calls, and many tests below compare one or
// both.
class Console : public ::testing::Test {
  protected:
    void SetUp() override { Bind(kUart0); }

    // Binds the console without going through the driver, for output tests.
    static void Bind(uint32_t ui32Base) {
        // Tables call Bind again for every row, since both records would otherwise still hold the
        // output of the rows before.
        fake::Reset();
        spy::Reset();
        // Setting the base directly leaves the driver's call record empty, which the unbound test
        // relies on. A base of 0 means that no UART is bound.
        g_ui32Base = ui32Base;
    }
};

struct WriteCase {
    std::string input;
    // Every line feed gains a carriage return, even one that already follows a carriage return:
    // "\r\n" goes out as "\r\r\n".
    std::string wire;
};

TEST_F(Console, WriteSendsEveryByteAndPrefixesLineFeedsWithCarriageReturn) {
    const WriteCase cases[] = {
        {"a\nb", "a\r\nb"},
        {"", ""},
        {"\r\n", "\r\r\n"},
        {std::string("x\0y", 3), std::string("x\0y", 3)},
        {"\n\n", "\r\n\r\n"},
        {"\xff\x80", "\xff\x80"},
    };
    for (const auto &c : cases) {
        Bind(kUart0);
        // The result counts the bytes given, not those sent: "a\nb" returns 3 though 4 bytes
        // leave. The length is passed explicitly, so a NUL inside the input is sent like any other
        // byte.
        EXPECT_EQ(UARTwrite(c.input.data(), static_cast<uint32_t>(c.input.size())),
                  static_cast<int>(c.input.size()));
        EXPECT_EQ(fake::Wire(), c.wire) << "input " << testing::PrintToString(c.input);
    }
}

TEST_F(Console, WriteWhileUnboundDropsTheBytesAndTouchesNoUart) {
    Bind(0);
    // The full count comes back even though nothing was sent, so a caller cannot tell from the
    // result that the console is unbound.
    EXPECT_EQ(UARTwrite("lost\n", 5), 5);
    EXPECT_TRUE(fake::Calls().empty());
}

struct FormatCase {
    const char *name;
    // The call is wrapped so that it runs when its row is reached, after Bind, and not while the
    // table is being built.
    std::function<void()> print;
    Strings writes;  // non-empty UARTwrite calls, in order
};

// Each row: what UARTprintf is asked, and the UARTwrite calls it must make.
const FormatCase kFormatCases[] = {
    {"report line", [] { UARTprintf("AIN0: %d\n", 1234); }, {"AIN0: ", "1234", "\n"}},
    {"empty format", [] { UARTprintf(""); }, {}},
    {"plain text", [] { UARTprintf("hello"); }, {"hello"}},
    {"zero", [] { UARTprintf("%d", 0); }, {"0"}},
    {"minus one", [] { UARTprintf("%d", -1); }, {"-1"}},
    {"most negative", [] { UARTprintf("%d", INT32_MIN); }, {"-2147483648"}},
    {"largest unsigned", [] { UARTprintf("%u", 4294967295u); }, {"4294967295"}},
    {"%i", [] { UARTprintf("%i", -7); }, {"-7"}},
    {"hex", [] { UARTprintf("%x", 0xDEADBEEFu); }, {"deadbeef"}},
    {"%X is lowercase", [] { UARTprintf("%X", 0xABCu); }, {"abc"}},
    {"%p", [] { UARTprintf("%p", 0x1234u); }, {"1234"}},
    {"hex zero fill", [] { UARTprintf("%08x", 0xBEEFu); }, {"0000beef"}},
    {"hex largest", [] { UARTprintf("%x", 0xFFFFFFFFu); }, {"ffffffff"}},
    {"hex space fill", [] { UARTprintf("%10x", 0xFFFFFFFFu); }, {"  ffffffff"}},
    {"space fill", [] { UARTprintf("%5d", 42); }, {"   42"}},
    {"zero fill", [] { UARTprintf("%05d", 42); }, {"00042"}},
    {"repeated zero flag", [] { UARTprintf("%00005d", 42); }, {"00042"}},
    {"zero inside width is a digit", [] { UARTprintf("%10u", 7u); }, {"         7"}},
    {"narrow width", [] { UARTprintf("%2d", 12345); }, {"12345"}},
    {"fourteen fill", [] { UARTprintf("%015d", 1); }, {"000000000000001"}},
    {"fifteen fill is none", [] { UARTprintf("%16d", 1); }, {"1"}},
    {"%0d", [] { UARTprintf("%0d", 5); }, {"5"}},
    {"negative space fill", [] { UARTprintf("%3d", -5); }, {" -5"}},
    {"negative zero fill", [] { UARTprintf("%03d", -5); }, {"-05"}},
    {"negative narrow", [] { UARTprintf("%1d", -5); }, {"-5"}},
    {"negative exact", [] { UARTprintf("%010d", -123456789); }, {"-123456789"}},
    {"negative space fill wide", [] { UARTprintf("%5d", -42); }, {"  -42"}},
    {"negative zero fill wide", [] { UARTprintf("%05d", -42); }, {"-0042"}},
    {"ten digits exact width", [] { UARTprintf("%10u", 4294967295u); }, {"4294967295"}},
    {"ten digits one fill", [] { UARTprintf("%11u", 4294967295u); }, {" 4294967295"}},
    {"widest unsigned", [] { UARTprintf("%24u", 4294967295u); },
     {std::string(14, ' ') + "4294967295"}},
    {"widest field", [] { UARTprintf("%025d", -1234567890); },
     {"-" + std::string(14, '0') + "1234567890"}},
    {"widest field, space fill", [] { UARTprintf("%25d", -1234567890); },
     {std::string(14, ' ') + "-1234567890"}},
    {"width 17 negative", [] { UARTprintf("%017d", -12); }, {"-" + std::string(14, '0') + "12"}},
    {"width past the fill limit", [] { UARTprintf("%26d", -1234567890); }, {"-1234567890"}},
    {"width wraps", [] { UARTprintf("%4294967297d", 7); }, {"7"}},
    {"string", [] { UARTprintf("%s", "abc"); }, {"abc"}},
    {"string with fill", [] { UARTprintf("%5s", "abc"); }, {"abc", " ", " "}},
    {"string ignores zero fill", [] { UARTprintf("%05s", "abc"); }, {"abc", " ", " "}},
    {"string longer than width", [] { UARTprintf("%2s", "abcdef"); }, {"abcdef"}},
    {"empty string with fill", [] { UARTprintf("%3s", ""); }, {" ", " ", " "}},
    {"char", [] { UARTprintf("%c", 0x41); }, {"A"}},
    {"char takes the low byte", [] { UARTprintf("%c", 0x141); }, {"A"}},
    {"char NUL", [] { UARTprintf("%c", 0); }, {std::string(1, '\0')}},
    {"char ignores width", [] { UARTprintf("%3c", 0x42); }, {"B"}},
    {"percent", [] { UARTprintf("%%"); }, {"%"}},
    {"percent ignores width", [] { UARTprintf("%5%"); }, {"%"}},
    {"percent in text", [] { UARTprintf("100%% done"); }, {"100", "%", " done"}},
    {"unknown conversion", [] { UARTprintf("%q"); }, {"ERROR"}},
    {"unknown between text", [] { UARTprintf("x%zy"); }, {"x", "ERROR", "y"}},
    {"unknown takes no argument", [] { UARTprintf("%o%d", 8); }, {"ERROR", "8"}},
    {"left-justify flag", [] { UARTprintf("%-5d", 3); }, {"ERROR", "5d"}},
    {"length modifier", [] { UARTprintf("%ld", 3); }, {"ERROR", "d"}},
    {"two arguments", [] { UARTprintf("%d%d", 1, 2); }, {"1", "2"}},
    {"string then number", [] { UARTprintf("%s|%d", "hi", 5); }, {"hi", "|", "5"}},
    {"percent at the end", [] { UARTprintf("ab%"); }, {"ab", "ERROR"}},
    {"width at the end", [] { UARTprintf("ab%7"); }, {"ab", "ERROR"}},
};

// A number and its fill go out in one write, while a string's fill follows it as one write per
// space. At most 14 fill characters are given: "%25d" of the 11-character -1234567890 gets 14, but
// "%26d" would need 15 and gets none. Width arithmetic wraps at 32 bits, so 4294967297 acts as 1.
// After an unknown conversion character the scan goes on with the next one, so "%-5d" gives
// "ERROR" and then "5d" as plain text.
TEST_F(Console, FormatterSplitsOutputIntoRunsAndFields) {
    for (const auto &c : kFormatCases) {
        Bind(kUart0);
        c.print();
        // Empty writes are left out of this comparison, so the rows need not list the empty run
        // before a leading conversion; the next test pins those.
        EXPECT_EQ(spy::Writes(), c.writes) << c.name;
        // The expected wire is built from the same pieces with line feeds expanded, so "AIN0: ",
        // "1234" and "\n" must arrive as "AIN0: 1234\r\n".
        std::string wire;
        for (const auto &w : c.writes) {
            for (char ch : w) {
                wire += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
            }
        }
        EXPECT_EQ(fake::Wire(), wire) << c.name;
    }
}

// The text before each conversion is written even when its length is 0, so "%d%d" makes four
// calls. Nothing is written for the end of the format when no text follows the last conversion,
// and an empty format makes no call at all.
TEST_F(Console, FormatterWritesEveryLiteralRunEvenAnEmptyOne) {
    const struct {
        const char *name;
        std::function<void()> print;
        Strings calls;  // every UARTwrite call, empty ones included
    } cases[] = {
        {"empty format", [] { UARTprintf(""); }, {}},
        {"conversion first", [] { UARTprintf("%d\n", 5); }, {"", "5", "\n"}},
        {"conversions back to back", [] { UARTprintf("%d%d", 1, 2); }, {"", "1", "", "2"}},
        {"empty string", [] { UARTprintf("%s", ""); }, {"", ""}},
        {"text after the last conversion", [] { UARTprintf("a%cb", 'x'); }, {"a", "x", "b"}},
    };
    for (const auto &c : cases) {
        // Only the recorded calls are compared here, so the wire may pile up from row to row.
        spy::Reset();
        c.print();
        EXPECT_EQ(spy::AllWrites(), c.calls) << c.name;
    }
}

TEST_F(Console, FormatterReadsNothingBeyondTheTerminator) {
    // The format is followed by more text that must never be scanned.
    const char buffer[] = "ab%\0%d";
    // The argument gives the hidden "%d" something to print: a scan that stepped over the NUL
    // after the percent sign would add output behind "abERROR" and fail the exact comparison.
    UARTprintf(buffer, 1);
    EXPECT_EQ(fake::Wire(), "abERROR");
}

struct ConfigCase {
    const char *name;
    uint32_t port;
    // Peripherals the fake driver reports as not present; an empty set leaves all three UARTs
    // available.
    std::set<uint32_t> absent;
    // The whole call record, arguments included and in order, so an extra or a swapped driver call
    // fails the row.
    Strings calls;
    uint32_t base;  // g_ui32Base afterwards (it starts at kSentinel)
};

// Neither 0 nor one of the UART bases, so a base left alone can be told from one that was cleared
// or bound.
constexpr uint32_t kSentinel = 0x12345678;

// The fixture is not used, because each row sets the base itself. The order matters on the chip:
// presence is asked first, then the peripheral is enabled before its registers are configured, and
// the UART is switched on last. An absent port stops after the first call, and a port number above
// 2 makes no driver call at all.
TEST(ConsoleConfig, BindsOnlyAPresentUart) {
    const ConfigCase cases[] = {
        {"port 0", 0, {},
         {"SysCtlPeripheralPresent(0xf0001800)", "SysCtlPeripheralEnable(0xf0001800)",
          "UARTConfigSetExpClk(0x4000c000, 0xf42400, 0x1c200, 0x60)", "UARTEnable(0x4000c000)"},
         kUart0Base},
        {"port 1", 1, {},
         {"SysCtlPeripheralPresent(0xf0001801)", "SysCtlPeripheralEnable(0xf0001801)",
          "UARTConfigSetExpClk(0x4000d000, 0xf42400, 0x1c200, 0x60)", "UARTEnable(0x4000d000)"},
         kUart1Base},
        {"port 2", 2, {},
         {"SysCtlPeripheralPresent(0xf0001802)", "SysCtlPeripheralEnable(0xf0001802)",
          "UARTConfigSetExpClk(0x4000e000, 0xf42400, 0x1c200, 0x60)", "UARTEnable(0x4000e000)"},
         kUart2Base},
        {"absent port", 0, {kPeriphUart0}, {"SysCtlPeripheralPresent(0xf0001800)"}, kSentinel},
        {"port 3 names no UART", 3, {}, {}, kSentinel},
        {"huge port number", 0xFFFFFFFF, {}, {}, kSentinel},
    };
    for (const auto &c : cases) {
        fake::Script script;
        script.absent = c.absent;
        // The script has to be in place before the configuration call, which asks for the port's
        // presence first.
        fake::Reset(script);
        g_ui32Base = kSentinel;
        // These arguments appear in the expected calls in hexadecimal: 16000000 is 0xf42400 and
        // 115200 is 0x1c200.
        UARTStdioConfig(c.port, 115200, 16000000);
        EXPECT_EQ(fake::Calls(), c.calls) << c.name;
        // A refused port leaves the base as it was, so a console bound earlier would stay bound.
        EXPECT_EQ(g_ui32Base, c.base) << c.name;
    }
}

}  // namespace
