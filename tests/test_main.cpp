// The sampling application on the host: set-up order and values, readiness
// and status polling, and the report lines of each pass.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chip.h"
#include "fake_driverlib.h"
#include "product_setup.h"
#include "uartstdio.h"

// The firmware's main, renamed for the host build.
int FirmwareMain();

namespace {

using Strings = std::vector<std::string>;

// Binding references copies nothing during static initialisation.
const Strings &kSetUp = product_setup::kBeforeReady;
const Strings &kSetUpAfterReady = product_setup::kAfterReady;

Strings Concat(std::initializer_list<Strings> parts) {
    Strings all;
    for (const auto &part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

// Zero times gives an empty list, which adds nothing in Concat.
Strings Repeat(const std::string &call, int times) { return Strings(times, call); }

// One pass whose status query answers 0 `zeroPolls` times first.
Strings Pass(int zeroPolls, const std::string &lines) {
    // The extra query is the one that answers nonzero and ends the wait: 3 zero polls mean 4
    // ADCIntStatus calls. Both report lines are expected as a single UARTCharPut entry.
    return Concat({{"ADCProcessorTrigger(0x40038000, 0x1)"},
                   Repeat("ADCIntStatus(0x40038000, 0x1, 0x0)", zeroPolls + 1),
                   {"ADCIntClear(0x40038000, 0x1)", "ADCSequenceDataGet(0x40038000, 0x1)",
                    "UARTCharPut(0x4000c000, \"" + lines + "\")"}});
}

void RunFirmware(const fake::Script &script) {
    fake::Reset(script);
    // The variable outlives a test, so a base set by an earlier run would otherwise carry over
    // into this one.
    g_ui32Base = 0;  // as start-up leaves it
    // The exception is the expected way out of FirmwareMain; a normal return fails the test.
    EXPECT_THROW(FirmwareMain(), fake::EndOfScript);
}

TEST(Firmware, SetsUpInOrderThenReportsEveryPass) {
    fake::Script script;
    script.passes = 3;
    // Each pair is one pass, AIN0 first. The second pair covers both ends of a 12-bit reading, 0
    // and 4095.
    script.results = {{291, 2748}, {0, 4095}, {7, 7}};
    RunFirmware(script);

    const Strings expected = Concat({
        kSetUp,
        product_setup::kReadyPolls,
        kSetUpAfterReady,
        Pass(0, "AIN0: 291\r\nAIN1: 2748\r\n"),
        Pass(0, "AIN0: 0\r\nAIN1: 4095\r\n"),
        Pass(0, "AIN0: 7\r\nAIN1: 7\r\n"),
    });
    EXPECT_EQ(fake::Calls(), expected);
    EXPECT_EQ(fake::Wire(), "AIN0: 291\r\nAIN1: 2748\r\nAIN0: 0\r\nAIN1: 4095\r\n"
                            "AIN0: 7\r\nAIN1: 7\r\n");
}

TEST(Firmware, PollsUntilTheDriverAnswersNonzero) {
    fake::Script script;
    script.passes = 2;
    // Two not-ready answers lead to three queries of the first peripheral, and one to two of the
    // second.
    script.notReadyPolls = {{kPeriphGpioE, 2}, {kPeriphAdc0, 1}};
    script.statusZeroPolls = 3;
    script.results = {{291, 2748}, {291, 2748}};
    RunFirmware(script);

    const Strings expected = Concat({
        kSetUp,
        Repeat("SysCtlPeripheralReady(0xf0000804)", 3),
        Repeat("SysCtlPeripheralReady(0xf0003800)", 2),
        kSetUpAfterReady,
        Pass(3, "AIN0: 291\r\nAIN1: 2748\r\n"),
        Pass(3, "AIN0: 291\r\nAIN1: 2748\r\n"),
    });
    EXPECT_EQ(fake::Calls(), expected);
}

TEST(Firmware, WithoutAConsoleUartRunsSilently) {
    fake::Script script;
    script.passes = 2;
    // The run must still reach the end of the script, so both passes go ahead with nothing on the
    // wire and the console base still 0.
    script.absent = {kPeriphUart0};
    script.results = {{1, 2}, {3, 4}};
    RunFirmware(script);
    EXPECT_EQ(fake::Wire(), "");
    EXPECT_EQ(g_ui32Base, 0u);
}

}  // namespace
