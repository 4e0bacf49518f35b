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
#include "gdb_client.h"
#include "core/elf_file.h"
#include "../scratch_dir.h"

namespace {

namespace fs = std::filesystem;
using boardsim::gdbtest::BoardsimUnderGdb;
using boardsim::gdbtest::Child;
using boardsim::gdbtest::expectShows;
using boardsim::gdbtest::gdbBatch;
using boardsim::gdbtest::section;
using boardsim::gdbtest::writeGdbScript;

fs::path scratch(const std::string &name) {
    return testutil::scratchDirectory("boardsim_gdbsession_") / name;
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

// The values a `p/x $pc` printed in a step, in order.
std::vector<uint32_t> printedPcs(const std::string &text) {
    const std::regex pc(R"(\$\d+ = 0x([0-9a-f]+))");
    std::vector<uint32_t> pcs;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), pc); it != std::sregex_iterator(); ++it) {
        pcs.push_back(static_cast<uint32_t>(std::stoul((*it)[1].str(), nullptr, 16)));
    }
    return pcs;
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
    writeGdbScript(script, kScript, sim.port);
    Child gdb = gdbBatch(script, ADCSTREAM_ELF);

    // Ctrl-C while the board runs: once gdb has resumed it and lines come out.
    gdb.waitForErr(std::regex("@@interrupt\n"), 30000);
    const size_t before = sim.serial().size();
    for (int i = 0; i < 3000 && sim.serial().size() <= before; ++i) {  // 30 s: a guard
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
        {"time0", {R"(simulated time 0\.000000000 s, 0 core cycles)"}},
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
        {"time", {R"(simulated time [0-9]+\.[0-9]+ s, [1-9][0-9]* core cycles)"}},
        {"detach", {R"(\[Inferior 1 \(Remote target\) detached\])"}},
    };
    for (const Step &step : steps) expectShows(out, step.name, step.shows);
    // stepi moves the pc by one instruction of UARTprintf's straight-line start.
    const std::string stepped = section(out, "stepi");
    const std::vector<uint32_t> pcs = printedPcs(stepped);
    ASSERT_EQ(pcs.size(), 2u) << stepped;
    EXPECT_TRUE(pcs[1] == pcs[0] + 2 || pcs[1] == pcs[0] + 4) << stepped;

    // Detached, the board runs on until it is stopped.
    const size_t detached = sim.serial().size();
    for (int i = 0; i < 3000 && sim.serial().size() <= detached; ++i) {  // 30 s: a guard
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_GT(sim.serial().size(), detached);
    EXPECT_EQ(sim.child.stop(), 0) << sim.child.err;
}

// gdb-multiarch runs `script` (its %u the port) against boardsim --gdb on
// `image` with `extra` options; gdb's output and what UART0 sent.
struct Session {
    std::string out;
    std::string serial;
    int simExit = -1;
};

Session runScript(const std::string &name, const char *script, const std::string &image,
                  std::vector<std::string> extra = {}) {
    BoardsimUnderGdb sim(scratch(name + ".out"), std::move(extra), image);
    const fs::path file = scratch(name + ".gdb");
    writeGdbScript(file, script, sim.port);
    Child gdb = gdbBatch(file, image);
    Session session;
    EXPECT_EQ(gdb.wait(60000), 0) << gdb.err;
    session.out = gdb.err;
    session.simExit = sim.child.wait(20000);
    session.serial = sim.serial();
    return session;
}

// The same image and options on the board with no debugger: what UART0 sent.
std::string plainRun(const std::string &name, const std::string &image, std::vector<std::string> extra) {
    std::vector<std::string> argv = {BOARDSIM, "--pace", "fast"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(image);
    const fs::path out = scratch(name + ".plain");
    Child run(argv, out);
    EXPECT_EQ(run.wait(20000), 0) << run.err;
    return boardsim::gdbtest::slurp(out);
}

// One line to the control port on 127.0.0.1:port; the answer line.
std::string controlCommand(uint16_t port, const std::string &line) {
    const int fd = boardsim::gdbtest::connectLoopback(port);
    std::string answer;
    if (fd >= 0) {
        const std::string request = line + "\n";
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
            char c = 0;
            while (answer.find('\n') == std::string::npos && ::recv(fd, &c, 1, 0) == 1) answer += c;
        }
    }
    if (fd >= 0) ::close(fd);
    return answer;
}

// The fixture accesses its variables once per pass, a label right after
// each access; each watchpoint is set after the code has run and been
// translated, and each stop shows the pc at the label.
constexpr const char kWatchScript[] = R"(set pagination off
set confirm off
set width 0
target remote 127.0.0.1:%u
break SendNumber
continue
delete
echo @@counter\n
watch g_ui32Counter
continue
p/x $pc
continue
p/x $pc
continue
p/x $pc
delete
echo @@strb\n
watch g_pui8Bytes[1]
continue
p/x $pc
delete
echo @@strh\n
watch g_pui8Bytes[4]
continue
p/x $pc
delete
echo @@str\n
watch g_pui8Bytes[8]
continue
p/x $pc
delete
echo @@strd\n
watch g_pui32Words[1]
continue
p/x $pc
delete
echo @@stm\n
watch g_pui32Words[2]
continue
p/x $pc
delete
echo @@read\n
rwatch g_pui32Words[3]
continue
p/x $pc
continue
p/x $pc
delete
echo @@access\n
awatch g_pui32Words[0]
continue
p/x $pc
continue
p/x $pc
continue
p/x $pc
delete
echo @@end\n
continue
)";

TEST(GdbSession, WatchpointsStopAfterTheAccessAndChangeNothing) {
    const std::string image = FIXTURE_DIR "/watch_accesses.elf";
    const std::vector<std::string> lines = {"--lines", "12"};
    const Session session = runScript("watch", kWatchScript, image, lines);
    EXPECT_EQ(session.simExit, 0);
    const boardsim::ElfImage elf = boardsim::readElf(image);
    const auto label = [&elf](const char *name) {
        const boardsim::ElfSymbol *symbol = elf.findSymbol(name);
        EXPECT_NE(symbol, nullptr) << name;
        return symbol ? symbol->value & ~1u : 0;
    };
    struct Step {
        const char *name;
        std::vector<const char *> stops;  // the label each stop shows the pc at
        std::vector<std::string> shows;   // regular expressions, in this order
    };
    const Step steps[] = {
        // The counter over three hits: each pass adds one, once.
        {"counter",
         {"watch_counter_store", "watch_counter_store", "watch_counter_store"},
         {R"(Old value = 1\nNew value = 2\n)", R"(Old value = 2\nNew value = 3\n)",
          R"(Old value = 3\nNew value = 4\n)"}},
        {"strb", {"watch_strb"}, {"Hardware watchpoint"}},
        // A halfword and a word that start before the watched byte.
        {"strh", {"watch_strh"}, {"Hardware watchpoint"}},
        {"str", {"watch_str"}, {"Hardware watchpoint"}},
        {"strd", {"watch_strd"}, {"Hardware watchpoint"}},
        {"stm", {"watch_stm"}, {"Hardware watchpoint"}},
        // LDRD reads the watched word second, LDM fourth: one stop each.
        {"read", {"watch_ldrd", "watch_ldm"}, {"read watchpoint", "Value = 0\n", "Value = 0\n"}},
        // An access watchpoint: the two stores and the load of the next pass.
        {"access",
         {"watch_strd", "watch_stm", "watch_ldm"},
         {R"(Old value = \d+\nNew value = \d+\n)", R"(Old value = \d+\nNew value = \d+\n)", R"(Value = \d+\n)"}},
        {"end", {}, {R"(\[Inferior 1 \(Remote target\) exited normally\])"}},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.name);
        const std::string text = section(session.out, step.name);
        std::vector<uint32_t> expected;
        for (const char *stop : step.stops) expected.push_back(label(stop));
        EXPECT_EQ(printedPcs(text), expected) << text;
        size_t from = 0;
        for (const std::string &shows : step.shows) {
            std::smatch match;
            const bool found = std::regex_search(text.cbegin() + static_cast<std::ptrdiff_t>(from), text.cend(),
                                                 match, std::regex(shows));
            EXPECT_TRUE(found) << shows << " not in:\n" << text.substr(from);
            if (found) from += static_cast<size_t>(match.position(0) + match.length(0));
        }
    }
    // Watchpoints set, hit and removed leave the program's output as it is
    // without them.
    EXPECT_EQ(session.serial, plainRun("watch", image, lines));
}

// The product image, as the first report of these faults used it: a write
// watchpoint from reset, a read watchpoint set at a breakpoint.
constexpr const char kProductWatchScript[] = R"(set pagination off
set confirm off
set width 0
target remote 127.0.0.1:%u
echo @@write\n
watch g_ui32Base
continue
disassemble
continue
disassemble
delete
break UARTwrite
continue
delete
echo @@read\n
rwatch g_ui32Base
continue
disassemble
p $sp
continue
p $sp
bt
delete
echo @@rom\n
frame function main
awatch -l array[0]
continue
disassemble
continue
disassemble
delete
echo @@end\n
continue
)";

// The instruction before the one gdb marks as the pc in a `disassemble`.
std::vector<std::string> instructionsBeforePc(const std::string &text) {
    std::vector<std::string> found;
    const std::regex line(R"((.*)\n=> 0x)");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), line); it != std::sregex_iterator(); ++it) {
        found.push_back((*it)[1].str());
    }
    return found;
}

TEST(GdbSession, WatchpointsOnTheProductImageLeaveItsOutputAsItIs) {
    const std::vector<std::string> lines = {"--lines", "10"};
    const Session session = runScript("product_watch", kProductWatchScript, ADCSTREAM_ELF, lines);
    EXPECT_EQ(session.simExit, 0);
    // Both stores of g_ui32Base (start-up's zeroing, UARTStdioConfig), each
    // shown after its store instruction.
    const std::string written = section(session.out, "write");
    EXPECT_TRUE(std::regex_search(written, std::regex(R"(Old value = 0\nNew value = 1073790976\n)"))) << written;
    const auto stores = instructionsBeforePc(written);
    ASSERT_EQ(stores.size(), 2u) << written;
    for (const std::string &store : stores) EXPECT_TRUE(std::regex_search(store, std::regex(R"(\tstr)"))) << store;
    // Read after the load, once per load: the stack pointer stays, the
    // backtrace is whole.
    const std::string read = section(session.out, "read");
    const auto loads = instructionsBeforePc(read);
    ASSERT_EQ(loads.size(), 1u) << read;
    EXPECT_TRUE(std::regex_search(loads[0], std::regex(R"(\tldr)"))) << loads[0];
    std::smatch sp;
    const std::regex spLine(R"(\$\d+ = \(void \*\) (0x[0-9a-f]+))");
    std::vector<std::string> sps;
    for (auto it = std::sregex_iterator(read.begin(), read.end(), spLine); it != std::sregex_iterator(); ++it) {
        sps.push_back((*it)[1].str());
    }
    ASSERT_EQ(sps.size(), 2u) << read;
    EXPECT_EQ(sps[0], sps[1]);
    EXPECT_TRUE(std::regex_search(read, std::regex(R"(#\d+ +0x[0-9a-f]+ in main \(\))"))) << read;
    EXPECT_EQ(read.find("corrupt"), std::string::npos) << read;
    // The ROM operation's store into the buffer stops after its call, the
    // firmware's load of it after that load.
    const std::string rom = section(session.out, "rom");
    const auto accesses = instructionsBeforePc(rom);
    ASSERT_EQ(accesses.size(), 2u) << rom;
    EXPECT_TRUE(std::regex_search(accesses[0], std::regex(R"(\tblx)"))) << accesses[0];
    EXPECT_TRUE(std::regex_search(accesses[1], std::regex(R"(\tldr\tr\d+, \[sp)"))) << accesses[1];
    EXPECT_EQ(session.serial, plainRun("product_watch", ADCSTREAM_ELF, lines));
}

// A second gdb while one is attached is refused at once, and boardsim says
// so; the first goes on as before.
TEST(GdbSession, ASecondDebuggerIsRefusedAtOnce) {
    BoardsimUnderGdb sim(scratch("second.out"));
    boardsim::gdbtest::GdbClient first(sim.port);
    EXPECT_EQ(first.request("qC"), "QC1");
    const std::string target = "target remote 127.0.0.1:" + std::to_string(sim.port);
    const auto started = std::chrono::steady_clock::now();
    Child second({GDB_MULTIARCH, "-nx", "-batch", "-ex", "set tcp connect-timeout 30", "-ex", target,
                  ADCSTREAM_ELF},
                 "");
    second.wait(60000);
    // Refused, not left to wait for a reply (the connect timeout is 30 s).
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    EXPECT_EQ(second.err.find("ResetISR"), std::string::npos) << second.err;  // never attached
    EXPECT_TRUE(std::regex_search(second.err, std::regex("Connection reset by peer|Remote connection closed")))
        << second.err;
    sim.child.waitForErr(std::regex(R"(gdb: refused a debugger from 127\.0\.0\.1:\d+: one is attached)"));
    EXPECT_EQ(first.request("qC"), "QC1");
}

// The control port beside the debugger: a command while the core is
// halted is answered, and the input it set stays after gdb resets the
// board.
TEST(GdbSession, TheControlPortWorksUnderTheDebuggerAndKeepsItsInputsOverAReset) {
    BoardsimUnderGdb sim(scratch("control.out"), {"--control", "tcp:0", "--lines", "4"});
    const uint16_t controlPort = sim.portOf("control port");
    const std::string answer = controlCommand(controlPort, "ain0 1V");
    EXPECT_EQ(answer, "ok ain0 1V at 0.000000s\n");
    constexpr const char kScript[] = R"(set pagination off
set confirm off
target remote 127.0.0.1:%u
break UARTprintf
continue
delete
python
import socket
with socket.create_connection(("127.0.0.1", %u)) as control:
    control.sendall(b"ain1 2V\n")
    print("@@halted " + control.makefile().readline())
end
monitor reset halt
python
import socket
with socket.create_connection(("127.0.0.1", %u)) as control:
    control.sendall(b"ain1\n")
    print("@@reset " + control.makefile().readline())
end
continue
)";
    const fs::path file = scratch("control.gdb");
    writeGdbScript(file, kScript, sim.port, controlPort, controlPort);
    Child gdb = gdbBatch(file, ADCSTREAM_ELF);
    EXPECT_EQ(gdb.wait(60000), 0) << gdb.err;
    EXPECT_EQ(sim.child.wait(20000), 0) << sim.child.err;
    // Answered while gdb holds the core at the breakpoint.
    EXPECT_TRUE(std::regex_search(gdb.err, std::regex(R"(@@halted ok ain1 2V at 0\.\d+s)"))) << gdb.err;
    EXPECT_TRUE(std::regex_search(gdb.err, std::regex(R"(@@reset ok ain1 2V 2\.0000V)"))) << gdb.err;
    // 1 V is 1241 counts, 2 V 2482; after the reset the board starts again
    // with both (nothing was sent before the breakpoint).
    EXPECT_EQ(sim.serial(), "AIN0: 1241\r\nAIN1: 2482\r\nAIN0: 1241\r\nAIN1: 2482\r\n");
}

// xPSR shows the T bit, the DWT's cycle counter (enabled as the
// architecture says) counts the same cycles `monitor time` reports, and
// those are the time at the clock.
constexpr const char kRegistersScript[] = R"(set pagination off
set confirm off
target remote 127.0.0.1:%u
echo @@reset\n
p/x $xpsr
echo @@counter\n
break UARTprintf
continue
p/x $xpsr & 0x01000000
p/x *(unsigned *)0xE0001004
set {unsigned}0xE000EDFC = 0x01000000
set {unsigned}0xE0001000 = 1
monitor time
p/u *(unsigned *)0xE0001004
continue
monitor time
p/u *(unsigned *)0xE0001004
delete
echo @@hint\n
monitor reset halt
kill
)";

TEST(GdbSession, RegistersAsTheChipShowsThem) {
    const Session session = runScript("registers", kRegistersScript, ADCSTREAM_ELF);
    EXPECT_TRUE(std::regex_search(section(session.out, "reset"), std::regex(R"(\$1 = 0x1000000\n)")))
        << session.out;
    const std::string counter = section(session.out, "counter");
    // T set at a breakpoint too; the counter still at 0 until enabled.
    EXPECT_TRUE(std::regex_search(counter, std::regex(R"(\$2 = 0x1000000\n\$3 = 0x0\n)"))) << counter;
    const std::regex time(R"(simulated time ([0-9.]+) s, (\d+) core cycles \(clock now 80\.0 MHz\))");
    const std::regex value(R"(\$\d+ = (\d+)\n)");
    std::vector<double> seconds;
    std::vector<uint64_t> cycles;
    for (auto it = std::sregex_iterator(counter.begin(), counter.end(), time); it != std::sregex_iterator(); ++it) {
        seconds.push_back(std::stod((*it)[1].str()));
        cycles.push_back(std::stoull((*it)[2].str()));
    }
    std::vector<uint64_t> counts;
    for (auto it = std::sregex_iterator(counter.begin(), counter.end(), value); it != std::sregex_iterator(); ++it) {
        counts.push_back(std::stoull((*it)[1].str()));
    }
    ASSERT_EQ(cycles.size(), 2u) << counter;
    ASSERT_EQ(counts.size(), 2u) << counter;
    EXPECT_GT(counts[1], counts[0]);
    EXPECT_EQ(counts[1] - counts[0], cycles[1] - cycles[0]);
    // The time between the stops, at 80 MHz (to the 1 ns it is printed to).
    EXPECT_NEAR(static_cast<double>(cycles[1] - cycles[0]), (seconds[1] - seconds[0]) * 80e6, 80e6 * 1e-9);
    EXPECT_NE(section(session.out, "hint").find("maintenance flush register-cache"), std::string::npos);
}

// The edit-load-debug loop: gdb loads a second image into the board's
// flash, `monitor reset halt` starts it, and it runs as it does on a board
// of its own.
TEST(GdbSession, LoadProgramsFlashAndAResetRunsTheNewImage) {
    const std::string second = FIXTURE_DIR "/watch_accesses.elf";
    BoardsimUnderGdb sim(scratch("load.out"), {"--lines", "3"});
    constexpr const char kScript[] = R"(set pagination off
set confirm off
target remote 127.0.0.1:%u
echo @@load\n
load
echo @@reset\n
monitor reset halt
maintenance flush register-cache
p/x $pc
info symbol $pc
continue
)";
    const fs::path file = scratch("load.gdb");
    writeGdbScript(file, kScript, sim.port);
    Child gdb = gdbBatch(file, second);
    EXPECT_EQ(gdb.wait(60000), 0) << gdb.err;
    EXPECT_EQ(sim.child.wait(20000), 0) << sim.child.err;
    const std::string loaded = section(gdb.err, "load");
    EXPECT_TRUE(std::regex_search(loaded, std::regex(R"(Loading section \.text)"))) << loaded;
    EXPECT_EQ(loaded.find("does not support"), std::string::npos) << loaded;
    // The core starts from the new image's reset vector.
    EXPECT_TRUE(std::regex_search(section(gdb.err, "reset"), std::regex(R"(ResetISR)"))) << gdb.err;
    EXPECT_EQ(sim.serial(), plainRun("load", second, {"--lines", "3"}));
}

// gdb's `kill` in the middle of a line: with UART0's output and stderr one
// file (or a terminal), boardsim ends the line on stderr, so the prompt that
// follows starts on a line of its own.
TEST(GdbSession, AKillMidLineEndsTheLine) {
    BoardsimUnderGdb sim(fs::path{});  // stdout and stderr: one pipe
    constexpr const char kScript[] = R"(set pagination off
set confirm off
target remote 127.0.0.1:%u
break UARTwrite if ui32Len == 6
ignore 1 5
continue
kill
)";
    const fs::path file = scratch("kill.gdb");
    writeGdbScript(file, kScript, sim.port);
    Child gdb = gdbBatch(file, ADCSTREAM_ELF);
    EXPECT_EQ(gdb.wait(60000), 0) << gdb.err;
    EXPECT_EQ(sim.child.wait(20000), 0);
    // Stopped as the seventh line starts: the FIFO holds the last 16
    // characters written, so the wire is in the middle of a line, which
    // boardsim ends with a bare line feed (UART0's lines end in CR LF).
    const std::string &out = sim.child.err;
    ASSERT_NE(out.find("AIN0"), std::string::npos) << out;
    EXPECT_TRUE(std::regex_search(out, std::regex(R"(\r\nA[^\r\n]*\n$)"))) << out;
}

// Breakpoints set, hit and removed on the board itself: a removed one
// never stops the core again, one set again does, and with none left the
// run goes to its end with the output of a run without them.
constexpr const char kBreakpointScript[] = R"(set pagination off
set confirm off
target remote 127.0.0.1:%u
break UARTprintf
break UARTwrite
continue
delete 1
continue
continue
delete 2
break UARTprintf
continue
delete
continue
)";

TEST(GdbSession, ARemovedBreakpointNeverStopsTheCoreAgain) {
    const std::vector<std::string> lines = {"--lines", "4"};
    const Session session = runScript("breakpoints", kBreakpointScript, ADCSTREAM_ELF, lines);
    EXPECT_EQ(session.simExit, 0);
    std::vector<std::string> hits;
    const std::regex hit(R"(\nBreakpoint (\d+), (\w+) \()");
    for (auto it = std::sregex_iterator(session.out.begin(), session.out.end(), hit); it != std::sregex_iterator();
         ++it) {
        hits.push_back((*it)[1].str() + " " + (*it)[2].str());
    }
    EXPECT_EQ(hits, (std::vector<std::string>{"1 UARTprintf", "2 UARTwrite", "2 UARTwrite", "3 UARTprintf"}))
        << session.out;
    EXPECT_NE(session.out.find("[Inferior 1 (Remote target) exited normally]"), std::string::npos) << session.out;
    EXPECT_EQ(session.serial, plainRun("breakpoints", ADCSTREAM_ELF, lines));
}

// Stops between the instructions of a block (a breakpoint on a label
// inside one, watchpoints) and steps cost the board no time: at the same
// later breakpoint the time, the cycles and the instructions are those of
// a run that went there without them.
TEST(GdbSession, StopsInsideABlockCostNoTime) {
    constexpr const char kDirect[] = R"(set pagination off
set confirm off
target remote 127.0.0.1:%u
break AccessAll
continue
delete
break SendNumber
continue
monitor time
kill
)";
    constexpr const char kStopping[] = R"(set pagination off
set confirm off
target remote 127.0.0.1:%u
break AccessAll
continue
delete
break SendNumber
break watch_strb
watch g_pui32Words[1]
rwatch g_pui32Words[3]
echo @@stops\n
continue
continue
stepi
stepi
continue
continue
continue
continue
echo @@time\n
monitor time
kill
)";
    const std::string image = FIXTURE_DIR "/watch_accesses.elf";
    const Session direct = runScript("time_direct", kDirect, image);
    const Session stopping = runScript("time_stopping", kStopping, image);
    const std::regex time(R"(simulated time [^\n]*\n)");
    std::smatch a;
    std::smatch b;
    ASSERT_TRUE(std::regex_search(direct.out, a, time)) << direct.out;
    ASSERT_TRUE(std::regex_search(stopping.out, b, time)) << stopping.out;
    EXPECT_EQ(a.str(), b.str());
    // It did stop where asked: at the label, at the stores STRD and STM,
    // the loads LDRD and LDM, then at SendNumber.
    const std::string stops = section(stopping.out, "stops");
    const boardsim::ElfImage elf = boardsim::readElf(image);
    const auto label = [&elf](const char *name) {
        const boardsim::ElfSymbol *symbol = elf.findSymbol(name);
        return symbol ? symbol->value & ~1u : 0;
    };
    const std::regex where(R"((0x[0-9a-f]+) in AccessAll)");
    std::vector<uint32_t> pcs;
    for (auto it = std::sregex_iterator(stops.begin(), stops.end(), where); it != std::sregex_iterator(); ++it) {
        pcs.push_back(static_cast<uint32_t>(std::stoul((*it)[1].str(), nullptr, 16)));
    }
    const uint32_t strd = label("watch_strd");
    EXPECT_EQ(pcs, (std::vector<uint32_t>{label("watch_strb"), strd, strd + 2, strd + 4, label("watch_stm"),
                                          label("watch_ldrd"), label("watch_ldm")}))
        << stops;
    EXPECT_TRUE(std::regex_search(stops, std::regex(R"(Breakpoint \d+, .*SendNumber)"))) << stops;
}

}  // namespace
