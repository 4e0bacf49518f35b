// gdb-multiarch against boardsim --gdb, as an engineer uses it: a batch
// script of the usual commands, each checked in what gdb printed.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "boardsim_process.h"
#include "core/elf_file.h"

namespace {

namespace fs = std::filesystem;
using boardsim::gdbtest::BoardsimUnderGdb;
using boardsim::gdbtest::Child;

fs::path scratch(const std::string &name) {
    const fs::path dir = fs::temp_directory_path() / ("boardsim_gdbsession_" + std::to_string(getpid()));
    fs::create_directories(dir);
    return dir / name;
}

// Each step of the script starts with an `echo @@name` line.
constexpr const char kScript[] = R"(set pagination off
set confirm off
set width 0
echo @@connect\n
target remote 127.0.0.1:%u
echo @@time0\n
monitor time
echo @@break\n
break UARTprintf
continue
echo @@bt\n
bt
echo @@registers\n
info registers
echo @@s0\n
p $s0
echo @@vectors\n
x/2wx 0
echo @@stepi\n
p/x $pc
stepi
p/x $pc
echo @@finish\n
finish
delete
echo @@reset\n
monitor reset halt
maintenance flush register-cache
p $pc
echo @@watch\n
watch g_ui32Base
continue
continue
delete
echo @@interrupt\n
continue
echo @@time\n
monitor time
echo @@detach\n
detach
echo @@end\n
)";

// What gdb printed for one step.
std::string section(const std::string &output, const std::string &name) {
    const size_t begin = output.find("@@" + name + "\n");
    if (begin == std::string::npos) return "";
    const size_t end = output.find("@@", begin + 2);
    return output.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

uint32_t vectorWord(unsigned index) {
    const boardsim::ElfImage image = boardsim::readElf(ADCSTREAM_ELF);
    for (const boardsim::ElfSegment &segment : image.segments) {
        if (segment.address == 0 && segment.bytes.size() >= 8) {
            const uint8_t *b = &segment.bytes[4 * index];
            return b[0] | b[1] << 8 | b[2] << 16 | static_cast<uint32_t>(b[3]) << 24;
        }
    }
    return 0;
}

TEST(GdbSession, TheUsualCommandsWorkAsWithAProbe) {
    BoardsimUnderGdb sim(scratch("serial.out"));
    const fs::path script = scratch("session.gdb");
    {
        char text[sizeof kScript + 16];
        std::snprintf(text, sizeof text, kScript, static_cast<unsigned>(sim.port));
        std::ofstream(script) << text;
    }
    Child gdb({GDB_MULTIARCH, "-nx", "-batch", "-x", script.string(), ADCSTREAM_ELF}, "");

    // Ctrl-C while the board runs: once gdb has resumed it and lines come out.
    gdb.waitForErr(std::regex("@@interrupt\n"), 30000);
    const size_t before = sim.serial().size();
    for (int i = 0; i < 500 && sim.serial().size() <= before; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_GT(sim.serial().size(), before) << gdb.err;
    ::kill(gdb.pid(), SIGINT);
    ASSERT_EQ(gdb.wait(30000), 0) << gdb.err;
    const std::string &out = gdb.err;

    char vectors[96];
    std::snprintf(vectors, sizeof vectors, R"(0x0 <g_pfnVectors>:\s+0x%08x\s+0x%08x)", vectorWord(0),
                  vectorWord(1));
    struct Step {
        const char *name;
        std::vector<std::string> shows;  // regular expressions, each found in the step's output
    };
    const Step steps[] = {
        {"connect", {R"(ResetISR \(\))"}},
        {"time0", {R"(simulated time 0\.000000000 s, 0 cycles)"}},
        {"break", {R"(Breakpoint 1, UARTprintf \()"}},
        {"bt", {R"(#0 +UARTprintf \()", R"(#1 +0x[0-9a-f]+ in main \(\))"}},
        {"registers", {R"(\nxpsr +0x[0-9a-f]+)", R"(\nmsp +0x2000[0-9a-f]{4})", R"(\npc +0x[0-9a-f]+ +0x[0-9a-f]+ <UARTprintf)"}},
        {"s0", {R"(\$\d+ = 0\n)"}},
        {"vectors", {vectors}},
        {"finish", {R"(main \(\) at )"}},
        {"reset", {R"(board reset)", R"(0x[0-9a-f]+ <ResetISR)"}},
        {"watch", {R"(Hardware watchpoint 2: g_ui32Base)", R"(New value = 1073790976\n)",
                   R"(UARTStdioConfig)"}},
        {"interrupt", {R"(Program received signal SIGINT)"}},
        {"time", {R"(simulated time [0-9]+\.[0-9]+ s, [1-9][0-9]* cycles)"}},
        {"detach", {R"(\[Inferior 1 \(Remote target\) detached\])"}},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.name);
        const std::string text = section(out, step.name);
        for (const std::string &shows : step.shows) {
            EXPECT_TRUE(std::regex_search(text, std::regex(shows))) << shows << " not in:\n" << text;
        }
    }
    // stepi moves the pc by one instruction of UARTprintf's straight-line start.
    const std::string stepped = section(out, "stepi");
    const std::regex pc(R"(\$\d+ = 0x([0-9a-f]+))");
    std::vector<uint32_t> pcs;
    for (auto it = std::sregex_iterator(stepped.begin(), stepped.end(), pc); it != std::sregex_iterator(); ++it) {
        pcs.push_back(static_cast<uint32_t>(std::stoul((*it)[1].str(), nullptr, 16)));
    }
    ASSERT_EQ(pcs.size(), 2u) << stepped;
    EXPECT_TRUE(pcs[1] == pcs[0] + 2 || pcs[1] == pcs[0] + 4) << stepped;

    // Detached, the board runs on until it is stopped.
    const size_t detached = sim.serial().size();
    for (int i = 0; i < 500 && sim.serial().size() <= detached; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_GT(sim.serial().size(), detached);
    EXPECT_EQ(sim.child.stop(), 0) << sim.child.err;
}

}  // namespace
