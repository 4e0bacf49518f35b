// gdb-multiarch against boardsim --gdb with interrupts: a breakpoint in a
// handler stops there and the backtrace goes through the exception frame;
// the mask and stack registers read and write; Ctrl-C stops a sleeping core
// at its wfi; a lock-up is a stop with pc at the lock-up address.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>

#include "boardsim_process.h"
#include "../scratch_dir.h"

namespace {

namespace fs = std::filesystem;
using boardsim::gdbtest::BoardsimUnderGdb;
using boardsim::gdbtest::Child;
using boardsim::gdbtest::expectShows;

const std::string kImage = std::string(FIXTURE_DIR) + "/irq_cases.elf";

fs::path scratch(const std::string &name) {
    return testutil::scratchDirectory("boardsim_gdbirq_") / name;
}

// Case 25 of irq_cases: SysTick wakes a wfi every millisecond; case 34
// sleeps in wfi with nothing enabled; case 16 faults under FAULTMASK.
constexpr const char kScript[] = R"(set pagination off
set confirm off
set width 0
target remote 127.0.0.1:%u
set {int}0x20007ffc = 25
break Dispatch
continue
echo @@handler\n
bt
p/x $lr
p/x $xpsr & 0x1ff
echo @@system\n
p/x $primask
set $primask = 1
p/x $primask
set $primask = 0
set $basepri = 0x40
p/x $basepri
set $basepri = 0
p/x $faultmask
p/x $control
p/x $msp
p/x $psp
delete
echo @@reset\n
monitor reset halt
set {int}0x20007ffc = 34
echo @@sleep\n
continue
echo @@stopped\n
x/i $pc
monitor reset halt
set {int}0x20007ffc = 16
echo @@lockup\n
continue
p/x $pc
echo @@end\n
)";

TEST(GdbInterrupts, HandlersMasksAndSleep) {
    BoardsimUnderGdb sim(scratch("serial.out"), {}, kImage);
    const fs::path script = scratch("session.gdb");
    boardsim::gdbtest::writeGdbScript(script, kScript, sim.port);
    Child gdb = boardsim::gdbtest::gdbBatch(script, kImage);
    // Ctrl-C once the core has gone to sleep.
    gdb.waitForErr(std::regex("@@sleep\n"), 30000);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ::kill(gdb.pid(), SIGINT);
    ASSERT_EQ(gdb.wait(30000), 0) << gdb.err;
    const std::string &out = gdb.err;

    struct Step {
        const char *name;
        std::vector<std::string> shows;
    };
    const Step steps[] = {
        {"handler",
         {R"(#0 +Dispatch \()", R"(<signal handler called>)", R"(in main \(\))", R"(\$\d+ = 0xfffffff9)",
          R"(\$\d+ = 0xf\n)"}},
        {"system",
         {R"(\$\d+ = 0x0\n\$\d+ = 0x1\n\$\d+ = 0x40\n\$\d+ = 0x0\n\$\d+ = 0x0\n\$\d+ = 0x2000[0-9a-f]{4}\n)"}},
        {"sleep", {R"(Program received signal SIGINT)"}},
        {"stopped", {R"(=> 0x[0-9a-f]+ <main\(\)\+\d+>:\s+wfi)"}},
        {"lockup", {R"(Program received signal SIGILL)", R"(\$\d+ = 0xfffffffe)"}},
    };
    for (const Step &step : steps) expectShows(out, step.name, step.shows);
    // Once gdb has gone, the run ends by itself as a firmware fault does: exit
    // 3, the diagnosis on stderr. No signal is sent: one that came as boardsim
    // ended, after its handlers were put back, would kill it (-1 here).
    EXPECT_EQ(sim.child.wait(20000), 3) << sim.child.err;
    EXPECT_NE(sim.child.err.find("the core locks up at 0xfffffffe"), std::string::npos) << sim.child.err;
}

}  // namespace
