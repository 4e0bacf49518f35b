// Images that go wrong, and what the simulator says about them.
#include <gtest/gtest.h>

#include "board_run.h"

namespace boardsim {
namespace {

using simtest::runImage;
using simtest::SimRun;

struct FaultCase {
    const char *fixture;
    StopReason reason;
    std::vector<std::string> expected;  // substrings of the diagnosis
    std::string serial = "";            // what UART0 sends first
};

TEST(FaultDiagnosis, EachFixtureIsDiagnosed) {
    const FaultCase cases[] = {
        {"fault_unclocked", StopReason::Fault,
         {"HardFault (escalated from BusFault): load from uart0 while its clock is off",
          "faulting pc:  0x", "(main+0x", "ldr r0, [r3, #0x18]", "address:      0x4000c018",
          "handler parked at 0x", "(FaultISR)"}},
        {"fault_unmapped_load", StopReason::Fault,
         {"HardFault (escalated from BusFault): load from unmapped address", "(main+0x", "ldr",
          "address:      0x40080000", "(FaultISR)"}},
        {"fault_unmapped_store", StopReason::Fault,
         {"store to unmapped address", "str", "address:      0x30000000", "(FaultISR)"}},
        {"fault_flash_store", StopReason::Fault,
         {"HardFault (escalated from BusFault): store to flash", "str",
          "address:      0x00001000", "(FaultISR)"}},
        {"fault_stack_overflow", StopReason::Fault,
         {"stack overflow: store below the start of SRAM", "(Dive(unsigned long)",
          "address:      0x1fff", "core locks up"}},
        {"fault_undefined", StopReason::Fault,
         {"HardFault (escalated from UsageFault): undefined instruction", "(main", "de00",
          "udf #0", "(FaultISR)"}},
        {"fault_rom_unclocked", StopReason::Fault,
         {"HardFault (escalated from BusFault): UARTCharPut(0x4000c000, 0x41): load from uart0 "
          "(clock off)",
          "faulting pc:  0x", "(main", "blx r3", "address:      0x4000c018", "(FaultISR)"}},
        {"fault_rom_slot", StopReason::UnsupportedRom,
         {"ROM operation not provided by the simulator: table word 0x01000044, slot 7",
          "called from 0x", "(main+0x"}},
        {"fault_svc", StopReason::Fault,
         {"SVCall", "svc #0", "handler parked at 0x", "(IntDefaultHandler)"}},
        {"fault_main_returns", StopReason::Parked,
         {"main returned", "endless loop at 0x"}},
        {"fault_rom_store", StopReason::Fault,
         {"HardFault (escalated from BusFault): store to ROM (read-only)", "str",
          "address:      0x01000100"}},
        {"park_in_callee", StopReason::Parked,
         {"firmware parked in an endless loop at 0x", "(WaitForever"}},
        {"hang_varying_registers", StopReason::Hang,
         {"firmware waits forever: SysCtlPeripheralReady(0xf0001802) has answered 0",
          "(its clock was never enabled)"}},
        {"fault_clock_gated_off", StopReason::Fault,
         {"HardFault (escalated from BusFault): load from uart1 while its clock is off",
          "address:      0x4000d018"}},
        {"code_in_sram", StopReason::Parked,
         {"firmware parked in an endless loop at 0x", "(main"}},
        {"clock_gate_toggle", StopReason::Parked,
         {"firmware parked in an endless loop at 0x", "(main"}},
        {"fault_after_output", StopReason::Fault,
         {"undefined instruction", "(main"}, "last words\n"},
    };
    for (const FaultCase &c : cases) {
        SCOPED_TRACE(c.fixture);
        const ElfImage image = readElf(std::string(FIXTURE_DIR) + "/" + c.fixture + ".elf");
        BoardOptions options;
        options.duration = kPicosPerSecond;
        options.hangTimeout = kPicosPerSecond / 10;
        const SimRun run = runImage(image, options);
        EXPECT_EQ(run.result.reason, c.reason);
        EXPECT_EQ(run.result.exitCode, 3);
        for (const std::string &text : c.expected) {
            EXPECT_NE(run.result.diagnosis.find(text), std::string::npos)
                << "missing '" << text << "' in:\n" << run.result.diagnosis;
        }
        EXPECT_EQ(run.serial, c.serial);
    }
}

TEST(FaultDiagnosis, ConvertingADigitalPinWarnsOncePerChannel) {
    const ElfImage image = readElf(std::string(FIXTURE_DIR) + "/adc_digital_pins.elf");
    BoardOptions options;
    options.duration = kPicosPerSecond;
    options.ain = {"1V", ""};
    const SimRun run = runImage(image, options);
    ASSERT_EQ(run.warnings.size(), 1u);
    EXPECT_EQ(run.warnings[0], "AIN0 converted while PE3 is not in analog mode");
    EXPECT_EQ(run.result.reason, StopReason::Parked);
}

}  // namespace
}  // namespace boardsim
