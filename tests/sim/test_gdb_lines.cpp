// The debug image under gdb-multiarch against boardsim --gdb: a breakpoint
// set by function or by file and line stops on the line the source says.
// Each line is found in the firmware's source by its text, so the rows hold
// when the sources move.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "boardsim_process.h"
#include "../scratch_dir.h"

namespace {

namespace fs = std::filesystem;
using boardsim::gdbtest::BoardsimUnderGdb;
using boardsim::gdbtest::Child;

fs::path scratch(const std::string &name) {
    return testutil::scratchDirectory("boardsim_gdblines_") / name;
}

// The number of the line of firmware/<file> that holds `text`, the nth
// such line counting from 1; 0 when there is none.
unsigned lineOf(const std::string &file, const std::string &text, unsigned nth = 1) {
    std::ifstream in(fs::path(FIRMWARE_DIR) / file);
    std::string line;
    for (unsigned number = 1; std::getline(in, line); ++number) {
        if (line.find(text) != std::string::npos && --nth == 0) return number;
    }
    return 0;
}

struct Row {
    const char *name;
    std::string location;  // what `break` is given; "@" is replaced by the line
    std::string file;
    std::string text;      // the source line it must stop on
    unsigned nth;          // which line holding the text
    std::string function;  // the frame gdb must report
    std::string then;      // a command after the stop ("" for none) ...
    std::string thenText;  // ... and the source line it must reach
};

TEST(GdbLines, TheDebugImageStopsOnTheLineTheSourceSays) {
    const Row rows[] = {
        // gdb puts a function's breakpoint at its entry when the compiler's
        // variable locations hold from there, as they do in -Og code: the
        // line of the definition, and `next` goes on to the first statement.
        {"break main", "main", "main.cpp", "int main(void) {", 1, "main", "next",
         "SysCtlClockSet(kSysClock80MHz);"},
        {"first statement of main", "main.cpp:@", "main.cpp", "SysCtlClockSet(kSysClock80MHz);", 1,
         "main", "", ""},
        {"a readiness poll", "sampling.h:@", "sampling.h", "while (!SysCtlPeripheralReady(kPeriphAdc0))",
         1, "ConfigureAdc", "", ""},
        {"a ROM call in the set-up", "sampling.h:@", "sampling.h", "ADCIntClear(kAdc0Base, kSequencer);",
         1, "ConfigureAdc", "next", "ADCClockConfigSet(kAdc0Base, kAdcClockPiosc, kAdcClockDivider);"},
        {"the same call in the loop", "main.cpp:@", "main.cpp", "ADCIntClear(kAdc0Base, kSequencer);",
         1, "main", "next", "ADCSequenceDataGet(kAdc0Base, kSequencer, array);"},
        {"the second report line", "main.cpp:@", "main.cpp", "UARTprintf(\"AIN1: %d\\n\", array[1]);",
         1, "main", "", ""},
        {"inside the console", "uartstdio.cpp:@", "uartstdio.cpp",
         "const uint32_t ui32Base = g_ui32Base;", 1, "UARTwrite", "", ""},
        {"break by name in the console", "ConfigureUART", "main.cpp",
         "extern \"C\" void ConfigureUART(void) {", 1, "ConfigureUART", "next",
         "SysCtlPeripheralEnable(kPeriphGpioA);"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const unsigned line = lineOf(row.file, row.text, row.nth);
        ASSERT_NE(line, 0u) << row.text << " not in " << row.file;
        std::string location = row.location;
        if (const size_t at = location.find('@'); at != std::string::npos) {
            location.replace(at, 1, std::to_string(line));
        }

        BoardsimUnderGdb sim(scratch("serial.out"), {}, ADCSTREAM_DEBUG_ELF);
        const fs::path script = scratch("lines.gdb");
        std::ofstream(script) << "set pagination off\nset confirm off\nset width 0\n"
                              << "target remote 127.0.0.1:" << sim.port << "\n"
                              << "break " << location << "\ncontinue\necho @@then\\n\n"
                              << row.then << "\ndetach\n";
        Child gdb = boardsim::gdbtest::gdbBatch(script, ADCSTREAM_DEBUG_ELF);
        ASSERT_EQ(gdb.wait(30000), 0) << gdb.err;
        const std::string &out = gdb.err;

        const std::string file = std::regex_replace(row.file, std::regex(R"(\.)"), R"(\.)");
        const std::regex set("Breakpoint 1 at 0x[0-9a-f]+: file [^\n]*firmware/" + file + ", line " +
                             std::to_string(line) + R"(\.)");
        EXPECT_TRUE(std::regex_search(out, set)) << out;
        const std::regex stop("Breakpoint 1, " + row.function + R"( \([^\n]*\) at [^\n]*firmware/)" +
                              file + ":" + std::to_string(line) + "\n" + std::to_string(line) + "\t");
        EXPECT_TRUE(std::regex_search(out, stop)) << out;
        if (!row.then.empty()) {
            const unsigned next = lineOf(row.file, row.thenText);
            ASSERT_NE(next, 0u) << row.thenText;
            const std::string after = out.substr(out.find("@@then\n"));
            EXPECT_TRUE(std::regex_search(after, std::regex("\n" + std::to_string(next) + "\t")))
                << "after " << row.then << ", line " << next << " expected:\n" << after;
        }
        EXPECT_EQ(sim.child.stop(), 0) << sim.child.err;
    }
}

}  // namespace
