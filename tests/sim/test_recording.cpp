// Recordings of a run with the clients users read them with: --coverage's
// tracefile through lcov and genhtml, --vcd's file through sigrok-cli's
// UART decoder (and GTKWave, when it is installed).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "boardsim_process.h"
#include "board/board.h"
#include "board/signal_trace.h"
#include "core/elf_file.h"
#include "host/vcd.h"
#include "../scratch_dir.h"

namespace boardsim {
namespace {

namespace fs = std::filesystem;

fs::path scratch() {
    return testutil::scratchDirectory("boardsim_recording_");
}

// Binary mode keeps every \r, which the comparisons of serial output depend on. A file that cannot
// be opened reads as empty, so tests that compare two results check the size of one first.
std::string slurp(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// exitCode is -1 when the command did not exit normally, for instance when a signal ended it; that
// matches none of the exit codes the tests expect.
struct Outcome {
    int exitCode;
    std::string out;  // stdout and stderr together
};

// Runs the text through the system shell, so arguments with special characters must arrive already
// quoted. Input comes from /dev/null so that no tool can wait for a keyboard, and the output file
// is read before returning, so the next command may write to the same path.
Outcome shell(const std::string &command) {
    const fs::path out = scratch() / "output";
    const int status = std::system((command + " >" + out.string() + " 2>&1 </dev/null").c_str());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, slurp(out)};
}

// The options every run shares go first; args ends with the image's path.
Outcome boardsim(const std::string &args) { return shell(std::string(BOARDSIM) + " --pace fast " + args); }

const std::string kFixtures = FIXTURE_DIR;
// Serves both to open the source for its markers and as the key into the tracefile's SF records,
// so it has to equal the path in the image's debug information character for character.
const std::string kSource = SOURCE_DIR "/tests/fixtures/coverage_paths.cpp";

// ---- coverage ----

// A tracefile's records: DA and FNDA counts by file path.
struct Tracefile {
    std::map<std::string, std::map<unsigned, uint64_t>> lines;
    std::map<std::string, std::map<std::string, uint64_t>> functions;
    // From the FN records, which give the line a function opens on; the counts above come from
    // FNDA.
    std::map<std::string, std::map<std::string, unsigned>> functionLines;
};

// An SF record sets the file that the records after it belong to. "DA:10,3" becomes
// lines[file][10] = 3, while FN and FNDA carry the number first and the name second, so
// "FNDA:1,main" becomes functions[file]["main"] = 1. Splitting at the first comma keeps a name
// with commas in its parameters whole. A line without a colon, such as end_of_record, matches no
// key and is skipped.
Tracefile parse(const fs::path &path) {
    Tracefile t;
    std::istringstream in(slurp(path));
    std::string file;
    for (std::string line; std::getline(in, line);) {
        const size_t colon = line.find(':');
        const std::string key = line.substr(0, colon);
        const std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
        const size_t comma = value.find(',');
        if (key == "SF") file = value;
        if (key == "DA") t.lines[file][std::stoul(value.substr(0, comma))] = std::stoull(value.substr(comma + 1));
        if (key == "FNDA") t.functions[file][value.substr(comma + 1)] = std::stoull(value.substr(0, comma));
        if (key == "FN") t.functionLines[file][value.substr(comma + 1)] = std::stoul(value.substr(0, comma));
    }
    return t;
}

// Returns 0 when the marker is missing. No source line has that number, so a lookup with at() then
// throws instead of reading the count of some other line.
unsigned markedLine(const std::string &marker, const std::string &source = kSource) {
    std::ifstream in(source);
    std::string text;
    for (unsigned number = 1; std::getline(in, text); ++number) {
        if (text.find("// coverage: " + marker) != std::string::npos) return number;
    }
    ADD_FAILURE() << "no marker " << marker;
    return 0;
}

// Runs the fixture until it has sent its closing "done" line. The single quotes carry the
// backslashes through the shell, so boardsim receives the escapes as text and not the control
// characters. The exit code is checked with EXPECT because gtest's ASSERT macros need a function
// that returns void.
fs::path coverageRun(const std::string &name, const std::string &ain0) {
    const fs::path info = scratch() / (name + ".info");
    const Outcome run = boardsim("--ain0 " + ain0 + " --expect 'done\\r\\n' --timeout 1s --serial-out /dev/null --coverage " +
                                 info.string() + " " + kFixtures + "/coverage_paths.elf");
    EXPECT_EQ(run.exitCode, 0) << run.out;
    return info;
}

TEST(Coverage, AFunctionThatNeverRunsIsAtZeroAndTheLinesAroundItRan) {
    const fs::path info = coverageRun("high", "3V");
    const Tracefile t = parse(info);
    ASSERT_TRUE(t.lines.count(kSource)) << slurp(info);
    const auto &lines = t.lines.at(kSource);
    const auto &functions = t.functions.at(kSource);
    // At 3 V the fixture takes its high branch. The flag says only whether a line ran at all.
    const std::vector<std::pair<const char *, bool>> marked = {
        {"before", true}, {"call", false}, {"never", false}, {"high", true}, {"low", false}, {"after", true}};
    for (const auto &[marker, ran] : marked) {
        const unsigned line = markedLine(marker);
        // A line that never ran must still be listed, with 0. Absent and zero mean different
        // things to a reader of the report, and at() below would throw on an absent one.
        ASSERT_TRUE(lines.count(line)) << marker << " (line " << line << ") is not in the tracefile";
        EXPECT_EQ(lines.at(line) > 0, ran) << marker << " (line " << line << ") ran " << lines.at(line);
    }
    EXPECT_EQ(functions.at("NeverCalled"), 0u);
    EXPECT_EQ(functions.at("ReportLow"), 0u);
    EXPECT_EQ(functions.at("ReportHigh"), 1u);
    EXPECT_EQ(functions.at("main"), 1u);
    // A function that ran shows its own first line (where its entry's row
    // covers no bytes of its own) as run.
    EXPECT_GT(lines.at(t.functionLines.at(kSource).at("ReportHigh")), 0u);
    // Unlike NeverCalled, which is in the image and shows 0, this function is not in the image and
    // so must not be listed at all.
    EXPECT_EQ(functions.count("DroppedByTheLinker"), 0u);
    // Each pass of the loop counts once, also where the board's runs of
    // instructions end in the middle of it.
    EXPECT_EQ(lines.at(markedLine("spin")), 100000u);

    // lcov and genhtml take it.
    const Outcome summary = shell("lcov --summary " + info.string());
    EXPECT_EQ(summary.exitCode, 0) << summary.out;
    EXPECT_NE(summary.out.find("lines......:"), std::string::npos) << summary.out;
    EXPECT_NE(summary.out.find("functions..:"), std::string::npos) << summary.out;
    const fs::path html = scratch() / "html";
    const Outcome report = shell("genhtml --demangle-cpp -o " + html.string() + " " + info.string());
    EXPECT_EQ(report.exitCode, 0) << report.out;
    EXPECT_TRUE(fs::exists(html / "index.html"));
    // A warning need not change genhtml's exit code, so its text is searched as well.
    EXPECT_EQ(report.out.find("WARNING"), std::string::npos) << report.out;
}

// The fault ends the run with exit code 3, and the tracefile must be written all the same. The
// faulting line counts as reached; counting the whole stretch of code it belongs to would wrongly
// give the line after it 1 too.
TEST(Coverage, TheLineAfterAFaultInTheSameRunOfCodeDidNotRun) {
    const fs::path info = scratch() / "fault.info";
    const Outcome run = boardsim("--duration 10ms --serial-out /dev/null --coverage " + info.string() + " " +
                                 kFixtures + "/coverage_fault.elf");
    ASSERT_EQ(run.exitCode, 3) << run.out;
    const std::string source = SOURCE_DIR "/tests/fixtures/coverage_fault.cpp";
    const Tracefile t = parse(info);
    ASSERT_TRUE(t.lines.count(source)) << slurp(info);
    const std::vector<std::pair<const char *, uint64_t>> marked = {
        {"before fault", 1}, {"fault", 1}, {"after fault", 0}};
    for (const auto &[marker, count] : marked) {
        const unsigned line = markedLine(marker, source);
        ASSERT_TRUE(t.lines.at(source).count(line)) << marker;
        EXPECT_EQ(t.lines.at(source).at(line), count) << marker << " (line " << line << ")";
    }
}

TEST(Coverage, UnderTheDebuggerAStepCountsItsOneInstruction) {
    const fs::path info = scratch() / "gdb.info";
    // The simulator has to be running before the script is written, because the script needs the
    // port it listens on.
    gdbtest::BoardsimUnderGdb sim(scratch() / "gdb.serial", {"--ain0", "3V", "--coverage", info.string()},
                                  kFixtures + "/coverage_paths.elf");
    const fs::path script = scratch() / "step.gdb";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before gdb opens it. The same holds for the other scripts written this way.
    std::ofstream(script) << "set pagination off\nset confirm off\ntarget remote 127.0.0.1:" << sim.port
                          << "\nbreak *ReportHigh\ncontinue\nstepi\nkill\n";
    gdbtest::Child gdb({GDB_MULTIARCH, "-nx", "-batch", "-x", script.string(), kFixtures + "/coverage_paths.elf"}, "");
    ASSERT_EQ(gdb.wait(30000), 0) << gdb.err;
    // The script's kill ends the simulated run. The tracefile is complete only once the simulator
    // itself has exited, so it is waited for before the file is parsed.
    ASSERT_EQ(sim.child.wait(30000), 0) << sim.child.err;
    const Tracefile t = parse(info);
    ASSERT_TRUE(t.lines.count(kSource)) << slurp(info);
    // Stopped on ReportHigh's first instruction (its opening line), one
    // step, killed: the opening line ran once, the body not at all, and
    // nothing after the call.
    const unsigned opening = t.functionLines.at(kSource).at("ReportHigh");
    // The breakpoint stops before the instruction runs and stepi then runs it, which gives exactly
    // 1. Counting the stop as well would give 2, and counting the whole block would also mark the
    // body.
    EXPECT_EQ(t.lines.at(kSource).at(opening), 1u);
    EXPECT_EQ(t.lines.at(kSource).at(markedLine("high")), 0u);
    EXPECT_EQ(t.lines.at(kSource).at(markedLine("after")), 0u);
    EXPECT_GT(t.lines.at(kSource).at(markedLine("before")), 0u);
}

// Stops inside a block must neither lose nor repeat any of it. The part before the stop counts
// when the stop comes, the rest only after the run resumes, and the opening line must not be
// counted again with the rest.
TEST(Coverage, ABreakpointInsideABlockLeavesTheRestOfItUnrunUntilResumed) {
    const fs::path info = scratch() / "breakpoint.info";
    gdbtest::BoardsimUnderGdb sim(scratch() / "breakpoint.serial", {"--ain0", "3V", "--coverage", info.string()},
                                  kFixtures + "/coverage_paths.elf");
    const fs::path script = scratch() / "breakpoint.gdb";
    // ReportHigh's second instruction, the first of the marked line: inside
    // the block that starts at the function's entry.
    // Then on to the instruction after the call, ReportHigh's last line,
    // and killed there.
    std::ofstream(script) << "set pagination off\nset confirm off\ntarget remote 127.0.0.1:" << sim.port
                          << "\nbreak *((char *)ReportHigh + 2)\ncontinue\ndelete\n"
                          << "break *((char *)ReportHigh + 8)\ncontinue\nkill\n";
    // The casts to char * in the script make the offsets count bytes. Deleting the first
    // breakpoint does not reset gdb's numbering, so the second stop is reported as breakpoint 2.
    gdbtest::Child gdb({GDB_MULTIARCH, "-nx", "-batch", "-x", script.string(), kFixtures + "/coverage_paths.elf"}, "");
    ASSERT_EQ(gdb.wait(30000), 0) << gdb.err;
    ASSERT_EQ(sim.child.wait(30000), 0) << sim.child.err;
    // Shows that the second stop was really reached; the zero expected for the closing line means
    // something only if the run was halted there.
    EXPECT_NE(gdb.err.find("Breakpoint 2, "), std::string::npos) << gdb.err;
    const Tracefile t = parse(info);
    ASSERT_TRUE(t.lines.count(kSource)) << slurp(info);
    // The opening line once; the marked line once, though the first stop
    // came inside its block and the run resumed there; the closing line,
    // where the second stop came, not yet.
    const unsigned opening = t.functionLines.at(kSource).at("ReportHigh");
    EXPECT_EQ(t.lines.at(kSource).at(opening), 1u);
    EXPECT_EQ(t.lines.at(kSource).at(markedLine("high")), 1u);
    // The closing line stands directly below the marked one.
    EXPECT_EQ(t.lines.at(kSource).at(markedLine("high") + 1), 0u);
}

// Merging adds the counts of the two runs line by line. What both runs pass through doubles, so
// the loop gives 100000 + 100000 and "after" gives 1 + 1, while each branch was taken in one run
// only and stays at 1. A function neither run called stays listed at 0.
TEST(Coverage, RunsMergeWithLcov) {
    const fs::path high = coverageRun("merge_high", "3V");
    const fs::path low = coverageRun("merge_low", "0V");
    const fs::path merged = scratch() / "merged.info";
    const Outcome merge = shell("lcov -a " + high.string() + " -a " + low.string() + " -o " + merged.string());
    ASSERT_EQ(merge.exitCode, 0) << merge.out;
    const Tracefile t = parse(merged);
    EXPECT_EQ(t.functions.at(kSource).at("ReportHigh"), 1u);
    EXPECT_EQ(t.functions.at(kSource).at("ReportLow"), 1u);
    EXPECT_EQ(t.functions.at(kSource).at("NeverCalled"), 0u);
    EXPECT_EQ(t.lines.at(kSource).at(markedLine("after")), 2u);
    EXPECT_EQ(t.lines.at(kSource).at(markedLine("low")), 1u);
    EXPECT_EQ(t.lines.at(kSource).at(markedLine("never")), 0u);
    EXPECT_EQ(t.lines.at(kSource).at(markedLine("spin")), 200000u);
}

TEST(Coverage, TheProductImagesLoopRunsOncePerPass) {
    const fs::path info = scratch() / "product.info";
    const Outcome run = boardsim("--ain0 1.65V --lines 6 --serial-out /dev/null --coverage " + info.string() +
                                 " " + ADCSTREAM_ELF);
    ASSERT_EQ(run.exitCode, 0) << run.out;
    const Tracefile t = parse(info);
    const std::string main = SOURCE_DIR "/firmware/main.cpp";
    ASSERT_TRUE(t.functions.count(main)) << slurp(info);
    EXPECT_EQ(t.functions.at(main).at("main"), 1u);
    // Six lines are three passes; the third may be cut short by --lines.
    uint64_t most = 0;
    // The largest count in main.cpp stands in for the loop, as the source is not searched for a
    // marker here. The bound is a minimum because an inner loop may run more often than the passes
    // do.
    for (const auto &[line, count] : t.lines.at(main)) most = std::max(most, count);
    EXPECT_GE(most, 3u);
    EXPECT_TRUE(t.lines.count(SOURCE_DIR "/firmware/uartstdio.cpp"));
    // The reset handler's opening line has no bytes of its own in the line
    // table, only a place: it ran all the same.
    const std::string startup = SOURCE_DIR "/firmware/startup.cpp";
    ASSERT_TRUE(t.functionLines.count(startup));
    const unsigned reset = t.functionLines.at(startup).at("ResetISR");
    ASSERT_TRUE(t.lines.at(startup).count(reset)) << "line " << reset << " is not listed";
    EXPECT_EQ(t.lines.at(startup).at(reset), 1u);
    EXPECT_EQ(shell("lcov --summary " + info.string()).exitCode, 0);
}

TEST(Coverage, BadImagesAndFilesAreRefused) {
    const fs::path stripped = scratch() / "stripped.elf";
    ASSERT_EQ(shell(std::string(OBJCOPY) + " --strip-debug " + ADCSTREAM_ELF + " " + stripped.string()).exitCode, 0);
    const fs::path info = scratch() / "refused.info";
    // A file left by an earlier run would make the check below fail although this run wrote
    // nothing.
    fs::remove(info);
    Outcome run = boardsim("--duration 1ms --coverage " + info.string() + " " + stripped.string());
    // Exit code 2 stands for what is refused before the firmware runs, so no tracefile may appear.
    EXPECT_EQ(run.exitCode, 2) << run.out;
    EXPECT_NE(run.out.find("--coverage:"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("-g"), std::string::npos) << run.out;
    EXPECT_FALSE(fs::exists(info));

    // Missing directories are not created; the path is rejected like any other that cannot be
    // opened.
    run = boardsim("--duration 1ms --coverage " + (scratch() / "no/such/dir.info").string() + " " + ADCSTREAM_ELF);
    EXPECT_EQ(run.exitCode, 2) << run.out;
    EXPECT_NE(run.out.find("cannot open for writing"), std::string::npos) << run.out;

    // /dev/full opens normally and fails on writing, so the error can show only when the tracefile
    // is written. That is why the code is 5 here and not 2.
    run = boardsim("--duration 1ms --serial-out /dev/null --coverage /dev/full " + std::string(ADCSTREAM_ELF));
    EXPECT_EQ(run.exitCode, 5) << run.out;
    EXPECT_NE(run.out.find("coverage write failed"), std::string::npos) << run.out;

    // The quotes pass an empty argument. Without them the shell would drop it and the image's path
    // would be taken as the tracefile's.
    run = boardsim("--duration 1ms --coverage '' " + std::string(ADCSTREAM_ELF));
    EXPECT_EQ(run.exitCode, 2) << run.out;
}

// Both runs get the same inputs and the same seed, so any difference in the bytes could come only
// from the recording having changed the order or timing of the simulation.
TEST(Recording, TheRunIsTheSameWithOrWithoutIt) {
    // Noise makes the bytes depend on the order conversions are evaluated in.
    const std::string args = "--duration 300ms --ain0 sine:3Hz:0.2V:3.1V --ain1 1.2V --noise 30 --seed 5 " +
                             std::string(ADCSTREAM_ELF);
    const fs::path plain = scratch() / "plain.txt";
    const fs::path recorded = scratch() / "recorded.txt";
    ASSERT_EQ(boardsim("--serial-out " + plain.string() + " " + args).exitCode, 0);
    const Outcome run = boardsim("--serial-out " + recorded.string() + " --vcd " + (scratch() / "same.vcd").string() +
                                 " --coverage " + (scratch() / "same.info").string() + " " + args);
    ASSERT_EQ(run.exitCode, 0) << run.out;
    // Keeps two empty files from passing as equal. At 115200 baud with 10 bits a frame the line
    // carries at most 3456 bytes in 300 ms, so 3000 asks for a line that is busy nearly
    // throughout.
    ASSERT_GT(slurp(plain).size(), 3000u);
    EXPECT_EQ(slurp(recorded), slurp(plain));
}

// ---- signals ----

// The bytes sigrok-cli's UART decoder reads on signal `name` at 115200 8N1;
// `input` may add options to the vcd input (":downsample=10"), `format` to
// the decoder (":data_bits=7:parity=even").
std::string decode(const fs::path &vcd, const std::string &name, const std::string &input = "",
                   const std::string &format = "") {
    const Outcome run = shell("sigrok-cli -i " + vcd.string() + " -I vcd" + input +
                              " -P uart:baudrate=115200" + format + ":rx=" + name + " -A uart=rx-data");
    EXPECT_EQ(run.exitCode, 0) << run.out;
    std::string bytes;
    std::istringstream in(run.out);
    for (std::string line; std::getline(in, line);) {
        // A decoded byte is a line such as "uart-1: 41". The prefix is 8 characters long and what
        // follows is hexadecimal, so this one gives 'A'. Lines that do not start with the prefix
        // are ignored.
        const size_t at = line.find("uart-1: ");
        if (at == 0) bytes += static_cast<char>(std::stoi(line.substr(8), nullptr, 16));
    }
    return bytes;
}

TEST(Vcd, SigrokDecodesTheTxLineToTheBytesTheSerialPortCarried) {
    const fs::path vcd = scratch() / "product.vcd";
    const fs::path serial = scratch() / "product.txt";
    const Outcome run = boardsim("--ain0 sine:5Hz:0V:3.3V --ain1 2748 --lines 40 --serial-out " + serial.string() +
                                 " --vcd " + vcd.string() + " " + ADCSTREAM_ELF);
    ASSERT_EQ(run.exitCode, 0) << run.out;
    const std::string sent = slurp(serial);
    // Without a minimum, a run that sent nothing would match a recording that decodes to nothing.
    ASSERT_GT(sent.size(), 300u);
    EXPECT_EQ(decode(vcd, "uart0_tx"), sent);
    // PA1 carries the line once it is routed to UART0.
    EXPECT_EQ(decode(vcd, "pa1"), sent);
    const std::string text = slurp(vcd);
    // rfind with position 0 can match only at the very start of the text, so this says that the
    // file does not open with the timescale.
    EXPECT_EQ(text.rfind("$timescale 1ns $end", 0), std::string::npos);  // after $version
    EXPECT_NE(text.find("$timescale 1ns $end\n"), std::string::npos);
    EXPECT_NE(text.find("$var real 64 "), std::string::npos);
}

TEST(Vcd, ASubsetHoldsOnlyItsSignalsAndABadNameListsThem) {
    const fs::path vcd = scratch() / "subset.vcd";
    // "analog" is a group: it selects ain0 and ain1 together.
    Outcome run = boardsim("--lines 2 --serial-out /dev/null --vcd " + vcd.string() +
                           " --vcd-signals uart0_tx,analog " + ADCSTREAM_ELF);
    ASSERT_EQ(run.exitCode, 0) << run.out;
    const std::string text = slurp(vcd);
    // The leading space and the " $end" make each search match a whole name in a $var declaration
    // and not a part of a longer one.
    for (const char *name : {" uart0_tx $end", " ain0 $end", " ain1 $end"}) {
        EXPECT_NE(text.find(name), std::string::npos) << name;
    }
    for (const char *name : {" uart0_rx $end", " pa1 $end", " exception $end"}) {
        EXPECT_EQ(text.find(name), std::string::npos) << name;
    }
    run = boardsim("--lines 2 --vcd " + vcd.string() + " --vcd-signals uart0_tx,uart9 " + ADCSTREAM_ELF);
    EXPECT_EQ(run.exitCode, 2) << run.out;
    EXPECT_NE(run.out.find("unknown signal 'uart9'"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("uart0_tx, uart0_rx, pa0"), std::string::npos) << run.out;
    // Choosing signals without a file to record them to is refused, and so, below, is recording
    // signals under the debugger.
    run = boardsim("--lines 2 --vcd-signals uart0_tx " + std::string(ADCSTREAM_ELF));
    EXPECT_EQ(run.exitCode, 2) << run.out;
    run = boardsim("--vcd " + vcd.string() + " --gdb 0 " + std::string(ADCSTREAM_ELF));
    EXPECT_EQ(run.exitCode, 2) << run.out;
    // As with the tracefile, /dev/full accepts the open and fails the write, so this ends in 5 and
    // not in 2.
    run = boardsim("--duration 10ms --serial-out /dev/null --vcd /dev/full " + std::string(ADCSTREAM_ELF));
    EXPECT_EQ(run.exitCode, 5) << run.out;
    EXPECT_NE(run.out.find("signal recording write failed"), std::string::npos) << run.out;
}

// The board in the test's own process, recording to `vcd`.
struct Recorded {
    RunResult result;
    std::string serial;
};

// Board, trace and writer each refer to the one declared before them, so they must stay in this
// order: locals are destroyed in reverse, and the board goes first. The file closes when the
// function returns, so callers can read it straight away. options is taken by value because its
// warn callback is replaced here.
Recorded record(const std::string &image, const fs::path &vcd, BoardOptions options,
                const std::string &input = "") {
    const ElfImage elf = readElf(kFixtures + "/" + image);
    std::ofstream file(vcd);
    VcdWriter writer(file);
    // One flag per known signal, all set: everything is recorded.
    SignalTrace trace(writer, std::vector<bool>(SignalTrace::signals().size(), true));
    options.warn = [](const std::string &) {};
    Board board(options);
    Recorded out;
    board.setSerialSink([&out](uint8_t byte) { out.serial += static_cast<char>(byte); });
    board.load(elf);
    board.setSignalTrace(&trace);
    std::string pending = input;
    // The input is queued when the firmware arrives at this function, not before the run starts.
    // Clearing pending makes later arrivals queue nothing, so the text is sent once. An image
    // without the symbol gets no input.
    if (const ElfSymbol *wait = elf.findSymbol("WaitForCharacter")) {
        board.onReach(wait->value, [&board, &pending] {
            for (const char c : pending) board.uart(0).queueReceive(static_cast<uint8_t>(c));
            pending.clear();
        });
    }
    out.result = board.run();
    return out;
}

TEST(Vcd, TheRxLineCarriesWhatTheHostSent) {
    // Long enough for the board's runs of instructions to end in the middle
    // of frames on both lines while the firmware polls.
    std::string text;
    for (int i = 0; i < 60; ++i) text += "echo " + std::to_string(i) + ", RX!\n";
    const fs::path vcd = scratch() / "echo.vcd";
    BoardOptions options;
    // 150 ms. The text is 770 characters, which at 115200 baud and 10 bits each take about 67 ms,
    // so there is ample time for the echo to finish.
    options.duration = 150 * kPicosPerSecond / 1000;
    const Recorded run = record("uart_echo.elf", vcd, options, text);
    ASSERT_EQ(run.result.exitCode, 0) << run.result.diagnosis;
    // Settles that the echo is complete before the waveforms are compared with the same text.
    ASSERT_EQ(run.serial, text);
    // At 100 MHz (87 samples a bit) sigrok-cli is ten times as quick.
    EXPECT_EQ(decode(vcd, "uart0_rx", ":downsample=10"), text);
    EXPECT_EQ(decode(vcd, "pa0", ":downsample=10"), text);
    EXPECT_EQ(decode(vcd, "uart0_tx", ":downsample=10"), text);
}

// A 7E1 frame is as long as an 8N1 one, 10 bits, with the parity bit where the eighth data bit
// would be. Decoding the characters alone would therefore not tell the two apart, which is why the
// parity results are counted too. For '7', 0x37, there are five ones, so the parity bit must be 1;
// an 8N1 frame would have 0 there.
TEST(Vcd, TheRxLineIsInTheSendersFormat) {
    const fs::path vcd = scratch() / "echo7e1.vcd";
    BoardOptions options;
    options.duration = 10 * kPicosPerSecond / 1000;
    options.terminalFrame = *FrameFormat::parse("7E1");
    const std::string text = "7E1, even";
    record("uart_echo.elf", vcd, options, text);
    EXPECT_EQ(decode(vcd, "uart0_rx", "", ":data_bits=7:parity=even"), text);
    // Every parity bit is the even one (an 8N1 frame's eighth data bit
    // would be wrong for the characters with an odd number of ones).
    const Outcome parity = shell("sigrok-cli -i " + vcd.string() +
                                 " -I vcd -P uart:baudrate=115200:data_bits=7:parity=even:rx=uart0_rx"
                                 " -A uart=rx-parity-ok:rx-parity-err");
    size_t ok = 0;  // sigrok-cli 0.7 calls a right one "Parity bit"
    for (size_t at = parity.out.find("Parity bit"); at != std::string::npos; at = parity.out.find("Parity bit", at + 1)) ++ok;
    // One good parity result per character, nine in all, so that a decoder which found no frames
    // does not pass for one that found no errors.
    EXPECT_EQ(ok, text.size()) << parity.out;
    EXPECT_EQ(parity.out.find("Parity error"), std::string::npos) << parity.out;
}

// The last value `name` takes in the file, and at what time (ns).
std::pair<uint64_t, std::string> lastChange(const std::string &text, const std::string &name) {
    // The signal's short code is the word before its name in the header: "$var wire 1 ! uart0_tx
    // $end" gives "!". The name must be declared in the file.
    const size_t var = text.find(" " + name + " $end");
    const size_t codeStart = text.rfind(' ', var - 1) + 1;
    const std::string code = text.substr(codeStart, var - codeStart);
    std::pair<uint64_t, std::string> last{0, ""};
    // Starts at the end of the header so that no declaration is taken for a value change.
    std::istringstream in(text.substr(text.find("$enddefinitions")));
    uint64_t now = 0;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line[0] == '#') now = std::stoull(line.substr(1));
        // Changes come in two forms. A real or vector has a type letter, the value, a space and
        // the code, so "r1.65 !" gives "1.65"; a single bit has its value directly before the
        // code, so "1!" gives "1". Lines with '#' move the time on for the changes that follow.
        const size_t space = line.find(' ');
        if (space != std::string::npos && line.substr(space + 1) == code) last = {now, line.substr(1, space - 1)};
        if (space == std::string::npos && line.size() == code.size() + 1 && line.substr(1) == code) {
            last = {now, line.substr(0, 1)};
        }
    }
    return last;
}

TEST(Vcd, AFaultShowsAsTheExceptionItEnters) {
    const fs::path vcd = scratch() / "fault.vcd";
    const Recorded run = record("fault_undefined.elf", vcd, BoardOptions{});
    ASSERT_EQ(run.result.exitCode, kExitFirmware);
    const auto [when, value] = lastChange(slurp(vcd), "exception");
    EXPECT_EQ(value, "3");  // HardFault
    // A time after 0 shows that the exception was entered during the run and is not the signal's
    // starting value.
    EXPECT_GT(when, 0u);
}

// Every value `name` takes in the file, in order.
std::vector<std::string> values(const std::string &text, const std::string &name) {
    // Finds the code as lastChange does, but keeps only changes written as reals, with a leading
    // 'r'. For a single-bit signal the result would be empty.
    const size_t var = text.find(" " + name + " $end");
    const size_t codeStart = text.rfind(' ', var - 1) + 1;
    const std::string code = text.substr(codeStart, var - codeStart);
    std::vector<std::string> out;
    std::istringstream in(text.substr(text.find("$enddefinitions")));
    for (std::string line; std::getline(in, line);) {
        const size_t space = line.find(' ');
        if (line[0] == 'r' && space != std::string::npos && line.substr(space + 1) == code) {
            out.push_back(line.substr(1, space - 1));
        }
    }
    return out;
}

TEST(Vcd, InterruptsShowAsTheExceptionsTheyEnter) {
    // The interrupt-driven example: SysTick (15) paces the passes, ADC0
    // sequencer 1 (16 + 15) and UART0 (16 + 5) collect and send; the core
    // sleeps in thread mode (0) in between.
    const fs::path vcd = scratch() / "irq.vcd";
    // Recording the exception signal alone keeps the file small; it is the only one read back.
    const Outcome run = boardsim("--duration 20ms --ain0 1V --serial-out /dev/null --vcd " + vcd.string() +
                                 " --vcd-signals exception " + ADCSTREAM_TARGET_DIR "/adcstream-irq.elf");
    ASSERT_EQ(run.exitCode, 0) << run.out;
    const std::vector<std::string> seen = values(slurp(vcd), "exception");
    ASSERT_GT(seen.size(), 10u);
    std::map<std::string, size_t> counts;
    for (const std::string &value : seen) ++counts[value];
    // The run begins in thread mode, before any exception is entered.
    EXPECT_EQ(seen.front(), "0");
    for (const char *number : {"0", "15", "21", "31"}) EXPECT_GT(counts[number], 0u) << number;
    // Exactly four different values also rules out a fault or any other exception during the run.
    EXPECT_EQ(counts.size(), 4u) << "an exception other than SysTick, ADC0 SS1 and UART0";
}

TEST(Vcd, TheAnalogInputsAreInVolts) {
    const fs::path vcd = scratch() / "analog.vcd";
    BoardOptions options;
    // 9 ms stops short of the square wave's second period at 10 ms, so its last change is the fall
    // at 5 ms.
    options.duration = 9 * kPicosPerSecond / 1000;
    options.ain = {"1.65V", "square:100Hz:0V:3.3V"};
    record("uart_echo.elf", vcd, options);
    const std::string text = slurp(vcd);
    // A constant input is written once, at time 0, and does not change again.
    EXPECT_EQ(lastChange(text, "ain0"), (std::pair<uint64_t, std::string>{0, "1.65"}));
    // 100 Hz: the second half of the first period, from 5 ms on, is 0 V.
    EXPECT_EQ(lastChange(text, "ain1"), (std::pair<uint64_t, std::string>{5'000'000, "0"}));
}

TEST(Vcd, GtkwaveOpensItWithTheSavedView) {
    if (shell("command -v gtkwave && command -v xvfb-run").exitCode != 0) GTEST_SKIP() << "no gtkwave or xvfb-run";
    const fs::path vcd = scratch() / "view.vcd";
    ASSERT_EQ(boardsim("--lines 4 --serial-out /dev/null --vcd " + vcd.string() + " " + ADCSTREAM_ELF).exitCode, 0);
    const fs::path script = scratch() / "quit.tcl";
    // The script prints the signals on display and then quits; without the second command gtkwave
    // would stay open until the 60 s timeout ended it and the exit code would not be 0.
    std::ofstream(script) << "puts \"signals: [gtkwave::getDisplayedSignals]\"\ngtkwave::/File/Quit\n";
    // xvfb-run supplies a virtual display, so the test needs no screen.
    const Outcome view = shell("timeout 60 xvfb-run -a gtkwave -S " + script.string() + " " + vcd.string() + " " +
                               SOURCE_DIR "/tools/boardsim.gtkw");
    EXPECT_EQ(view.exitCode, 0) << view.out;
    // The names come from gtkwave's own list of displayed signals, so they show that the saved
    // view's names match those in the recording.
    EXPECT_NE(view.out.find("uart0_tx"), std::string::npos) << view.out;
    EXPECT_NE(view.out.find("ain0"), std::string::npos) << view.out;
}

}  // namespace
}  // namespace boardsim
