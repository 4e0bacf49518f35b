// The boardsim command: bad images and bad options end with one clear line
// and exit code 2; the output and the exit codes of normal and faulting runs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <thread>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>
#include "../scratch_dir.h"

namespace {

namespace fs = std::filesystem;

// The end of one boardsim run. The two strings hold the raw bytes of the streams, carriage returns
// included, so tests compare "\r\n" where the board sends it.
struct Outcome {
    int exitCode;
    std::string out;
    std::string err;
};

// Reads the whole file unconverted. A file that cannot be opened gives an empty string, so a
// missing file and an empty one look the same to the caller.
std::string slurp(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

fs::path scratch() {
    return testutil::scratchDirectory("boardsim_cli_");
}

// Runs the program through the shell and waits for it. `args` is pasted in unquoted, so quotes
// inside it are shell syntax: `--duration ' 1s'` hands over the value with its leading blank.
// Stdin is /dev/null, so a run cannot wait for the developer's terminal.
Outcome boardsim(const std::string &args) {
    const fs::path out = scratch() / "stdout";
    const fs::path err = scratch() / "stderr";
    const std::string command = std::string(BOARDSIM) + " " + args + " >" + out.string() + " 2>" +
                                err.string() + " </dev/null";
    const int status = std::system(command.c_str());
    // Both files are read after the command has ended, when they are complete. An end that is not
    // a normal exit becomes -1, a code no test expects, so it fails the exit code check.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, slurp(out), slurp(err)};
}

// A shell command line in which $BOARDSIM is the program; stdout and
// stderr are collected unless the line redirects them itself.
Outcome shell(const std::string &script) {
    const fs::path out = scratch() / "stdout";
    const fs::path err = scratch() / "stderr";
    // The two variables are set for the inner sh, and the single quotes keep the outer shell from
    // expanding $BOARDSIM and $ELF before that. A script therefore must not contain a single quote
    // itself. The outer redirections are inherited by the script's commands, and one written
    // inside the script overrides them.
    const std::string command = "BOARDSIM=" + std::string(BOARDSIM) + " ELF=" + ADCSTREAM_ELF +
                                " sh -c '" + script + "' >" + out.string() + " 2>" + err.string() +
                                " </dev/null";
    const int status = std::system(command.c_str());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, slurp(out), slurp(err)};
}

// Starts boardsim with the given descriptors as its stdin, stdout and stderr.
pid_t spawn(const std::vector<std::string> &args, int out, int err) {
    const pid_t pid = fork();
    if (pid == 0) {
        // The descriptors are put in place in the child, so the parent's own stdin, stdout and
        // stderr stay as they were. When `out` and `err` are the same descriptor, 1 and 2 share
        // one file offset, and the two streams follow each other in the file without overwriting.
        dup2(open("/dev/null", O_RDONLY), 0);
        dup2(out, 1);
        dup2(err, 2);
        std::vector<char *> argv;
        std::string program = BOARDSIM;
        argv.push_back(program.data());
        // execv takes pointers to writable characters, hence a copy of the constant arguments.
        // `argv` points into these strings, so `copy` must neither change nor go out of scope
        // before the exec.
        std::vector<std::string> copy = args;
        for (std::string &arg : copy) argv.push_back(arg.data());
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        // Reached when execv has failed. _exit skips the exit handlers and stdio buffers copied
        // from the test process, which would otherwise run and be flushed a second time; 127
        // matches no code a test expects.
        _exit(127);
    }
    return pid;
}

// Blocks without a limit of its own, so it suits runs that end by themselves; waitUpTo is for a
// child that might not. Like waitUpTo it reaps the child, after which the pid must not be used
// again.
int waitFor(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The exit code, -1 on a signal; -2 (and killed) when it is still running
// after `seconds`.
int waitUpTo(pid_t pid, double seconds) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    int status = 0;
    // With WNOHANG the result is 0 while the child still runs. The call that returns its pid also
    // fills in `status` and reaps it.
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > until) {
            kill(pid, SIGKILL);
            // SIGKILL cannot be caught, so this blocking wait is short; it collects the child,
            // which would otherwise stay behind as a zombie.
            waitpid(pid, &status, 0);
            return -2;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Whether the process has a handler for `signal` (SigCgt in its status).
bool catches(pid_t pid, int signal) {
    // A process that is already gone has no such file; the loop then reads nothing and the answer
    // is false.
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        // The mask is hexadecimal with signal n at bit n - 1. SIGTERM is 15, so a mask of 4000 has
        // bit 14 set and shifts down to 1. The label is seven characters long, and stoull skips
        // the white space after it.
        if (line.rfind("SigCgt:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) >> (signal - 1)) & 1;
    }
    return false;
}

std::vector<uint8_t> productBytes() {
    const std::string bytes = slurp(ADCSTREAM_ELF);
    return {bytes.begin(), bytes.end()};
}

// The stream is a temporary, destroyed at the end of its statement, so the file is flushed and
// closed before the path is handed out. An empty vector still creates the file, with no bytes in
// it.
std::string writeImage(const std::string &name, const std::vector<uint8_t> &bytes) {
    const fs::path path = scratch() / name;
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path.string();
}

// Reads a little-endian word without a bounds check: `at + 3` must lie inside the vector. The top
// byte is cast first because it would otherwise be shifted as an int, where 0x80 << 24 does not
// fit. The bytes 34 00 00 00 give 52.
uint32_t read32(const std::vector<uint8_t> &bytes, size_t at) {
    return bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 | static_cast<uint32_t>(bytes[at + 3]) << 24;
}

// The inverse of read32, lowest byte first and equally unchecked: 0x10000000 is stored as 00 00 00
// 10.
void write32(std::vector<uint8_t> &bytes, size_t at, uint32_t value) {
    for (unsigned b = 0; b < 4; ++b) bytes[at + b] = static_cast<uint8_t>(value >> (8 * b));
}

// The first line feed must also be the last character. "a\nb\n" fails because its first one is at
// index 1 and not at 3; text without a line feed at its end fails too.
bool isOneLine(const std::string &text) {
    return !text.empty() && text.back() == '\n' && text.find('\n') == text.size() - 1;
}

struct BadImage {
    const char *name;
    std::vector<uint8_t> bytes;
    const char *reason;  // part of the message
};

TEST(BoardsimCommand, BadImagesGiveOneLineAndExit2) {
    const std::vector<uint8_t> product = productBytes();
    std::vector<uint8_t> wrongMachine = product;
    // The field is two bytes, low byte first, so both are set; the pair 03 00 reads as 3 whatever
    // the product had there.
    wrongMachine[18] = 3;  // e_machine: x86
    wrongMachine[19] = 0;
    std::vector<uint8_t> outside = product;
    // Offset 28 of a 32-bit ELF header holds the file offset of the program header table.
    const uint32_t phoff = read32(product, 28);
    // The physical address lies 12 bytes into a table entry, after type, file offset and virtual
    // address. The write goes to the table's first entry, so the case relies on that entry being a
    // PT_LOAD.
    write32(outside, phoff + 12, 0x10000000);  // first PT_LOAD's load address
    // The truncated image keeps 100 bytes: all of the 52-byte ELF header and 48 bytes of what
    // follows, so the header can be read but the file ends early.
    const BadImage cases[] = {
        {"empty.elf", {}, ""},
        {"truncated.elf", std::vector<uint8_t>(product.begin(), product.begin() + 100), ""},
        {"wrong_machine.elf", wrongMachine, ""},
        {"outside.elf", outside, "does not fit in flash or SRAM"},
    };
    for (const BadImage &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = writeImage(c.name, c.bytes);
        const Outcome outcome = boardsim("--pace fast --duration 10ms " + path);
        EXPECT_EQ(outcome.exitCode, 2);
        EXPECT_EQ(outcome.out, "");
        EXPECT_TRUE(isOneLine(outcome.err)) << outcome.err;
        // rfind with position 0 can match only at the very start, which makes it a prefix test;
        // the other tests use it the same way. The message must begin with the program's name and
        // the full path of the image.
        EXPECT_EQ(outcome.err.rfind("boardsim: " + path + ": ", 0), 0u) << outcome.err;
        EXPECT_NE(outcome.err.find(c.reason), std::string::npos) << outcome.err;
    }
    const Outcome missing = boardsim("--duration 10ms " + (scratch() / "no_such.elf").string());
    EXPECT_EQ(missing.exitCode, 2);
    EXPECT_TRUE(isOneLine(missing.err)) << missing.err;
}

// `args` is shell text, quotes and all, and the image is appended to it. `names` needs to be only
// a part of the message.
struct BadOption {
    std::string args;
    std::string names;  // what the message must name
};

TEST(BoardsimCommand, BadOptionValuesGiveOneLineAndExit2) {
    const std::string elf = std::string(" ") + ADCSTREAM_ELF;
    // Several values sit just past a limit: 4294967296 is 2^32, one above the largest ready delay;
    // 65536 is one above the largest TCP port; 0.0001ns is 0.1 ps, below the 1 ps resolution. In
    // 'a\\q' the C++ literal yields a single backslash, which the shell's single quotes pass on to
    // boardsim.
    const BadOption cases[] = {
        {"--duration 2x", "--duration: bad time '2x'"},
        {"--duration -1s", "--duration: bad time '-1s'"},
        {"--duration -0", "--duration: bad time '-0'"},
        {"--duration ' 1s'", "--duration: bad time ' 1s'"},
        {"--duration '1s '", "--duration: bad time '1s '"},
        {"--duration +1s", "--duration: bad time '+1s'"},
        {"--duration 0x10ms", "--duration: bad time '0x10ms'"},
        {"--duration 1", "(a number and a unit: s, ms, us, ns"},
        {"--duration 2e7s", "above the limit of 1e7s"},
        {"--duration 0.0001ns", "shorter than the 1 ps resolution"},
        {"--timeout 5", "--timeout: bad time '5'"},
        {"--hang-timeout 0", "--hang-timeout: must be above 0"},
        {"--lines many", "--lines: bad number 'many'"},
        {"--lines -5", "--lines"},
        {"--lines 0x3", "--lines"},
        {"--lines 99999999999999999999999", "above the limit"},
        {"--pace slow", "--pace"},
        {"--absent uart7", "--absent"},
        {"--noise -1", "--noise: bad value '-1'"},
        {"--noise ''", "--noise: bad value ''"},
        {"--noise 4096", "--noise"},
        {"--ready-delay soon", "--ready-delay"},
        {"--ready-delay -1", "--ready-delay"},
        {"--ready-delay 4294967296", "--ready-delay: '4294967296' is above the limit of 4294967295"},
        {"--seed -1", "--seed"},
        {"--ain0 ''", "--ain0: empty source"},
        {"--ain0 bogus", "--ain0: analog source 'bogus'"},
        {"--ain1 sine:1Hz", "--ain1"},
        {"--expect ''", "--expect: empty text"},
        {"--fail-on 'a\\q'", "--fail-on: unknown escape \\q"},
        // Unknown options are named, not the image after them.
        {"--ain2 1V", "unknown option '--ain2'"},
        {"-d 5ms", "unknown option '-d'"},
        {"--bogus", "unknown option '--bogus'"},
        {"--trace-filter regs", "--trace-filter requires --trace"},
        {"--trace /dev/null --trace-filter registers", "--trace-filter: registers not in {rom,regs,all}"},
        {"--terminal-baud 0", "--terminal-baud: must be above 0"},
        {"--terminal-baud 9600baud", "--terminal-baud: bad number '9600baud'"},
        {"--gdb 0.0.0.0:0", "--gdb 0.0.0.0:0: not a loopback address; add --gdb-public"},
        {"--gdb 192.0.2.1:3333", "--gdb 192.0.2.1:3333: not a loopback address"},
        {"--gdb-public", "--gdb-public: needs --gdb"},
        {"--terminal-frame 9N1", "--terminal-frame: bad format '9N1' (data bits 5-8, parity N, E, O, M or S"},
        {"--terminal-frame 8N", "--terminal-frame: bad format '8N'"},
        // Servers other machines reach only when asked for by name.
        {"--serial tcp:0.0.0.0:0", "--serial: 0.0.0.0 is not a loopback address"},
        {"--serial tcp:192.0.2.1:0", "add --serial-public to allow it"},
        {"--serial tcp:nowhere:0", "--serial: bad address 'nowhere'"},
        {"--serial tcp:127.0.0.1:", "--serial: bad TCP port ''"},
        {"--serial-public", "--serial-public: needs --serial tcp:HOST:PORT"},
        {"--serial pty --serial-public", "--serial-public: needs --serial tcp:HOST:PORT"},
        {"--control tcp:0.0.0.0:0", "--control: 0.0.0.0 is not a loopback address"},
        {"--control tcp:10.0.0.1:5000", "add --control-public to allow it"},
        {"--control udp:5000", "--control: expected tcp:PORT or tcp:HOST:PORT"},
        {"--control tcp:65536", "--control: bad TCP port '65536'"},
        {"--control-public", "--control-public: needs --control"},
    };
    for (const BadOption &c : cases) {
        SCOPED_TRACE(c.args);
        // A good image follows each bad option, so the option is the one thing left to complain
        // about.
        const Outcome outcome = boardsim(c.args + elf);
        EXPECT_EQ(outcome.exitCode, 2);
        EXPECT_EQ(outcome.out, "");
        EXPECT_TRUE(isOneLine(outcome.err)) << outcome.err;
        EXPECT_EQ(outcome.err.rfind("boardsim: ", 0), 0u) << outcome.err;
        EXPECT_NE(outcome.err.find(c.names), std::string::npos) << outcome.err;
        // The image must not turn up in the message: that would mean it was blamed, or taken as
        // the value of the option before it.
        EXPECT_EQ(outcome.err.find(ADCSTREAM_ELF), std::string::npos) << outcome.err;
    }
    // These command lines bring their own images: none in the first, one too many arguments in the
    // second. Joining the literals works because ADCSTREAM_ELF is itself a string literal.
    for (const char *args : {"--duration 1s", "--ain0 1V " ADCSTREAM_ELF " extra"}) {
        const Outcome outcome = boardsim(args);
        EXPECT_EQ(outcome.exitCode, 2) << args;
        EXPECT_TRUE(isOneLine(outcome.err)) << outcome.err;
    }
}

// Times in every unit, exponents, and the largest values, are taken.
TEST(BoardsimCommand, TheTimeGrammarTakesEveryUnit) {
    // Every entry comes to 2 ms, for instance 2000 us or 2e-3 s, so one statistics line fits them
    // all. Where a largest value is given, a 2 ms limit beside it ends the run.
    for (const char *args : {"--duration 2ms", "--duration 2000us", "--duration 2000000ns",
                             "--duration 0.002s", "--duration 2e-3s", "--timeout 2ms --duration 1e7s",
                             "--duration 2ms --hang-timeout 1e7s --ready-delay 4294967295"}) {
        SCOPED_TRACE(args);
        const Outcome outcome = boardsim(std::string(args) + " --pace fast --stats " + ADCSTREAM_ELF);
        EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
        EXPECT_NE(outcome.err.find("simulated time      0.002000 s"), std::string::npos) << outcome.err;
    }
}

TEST(BoardsimCommand, HelpAndVersion) {
    const Outcome help = boardsim("--help");
    EXPECT_EQ(help.exitCode, 0);
    for (const char *part : {"--duration TIME", "--expect TEXT", "--fail-on TEXT", "--timeout TIME",
                             "--ain0 SOURCE", "(default 1s)", "0: no limit (default 0)",
                             "Times (--duration", "CSV files:", "Exit codes:",
                             "4  the run ended before every --expect", "5  host output failed"}) {
        EXPECT_NE(help.out.find(part), std::string::npos) << part;
    }
    EXPECT_EQ(help.out.find(" TEXT:"), std::string::npos);
    const Outcome version = boardsim("--version");
    EXPECT_EQ(version.exitCode, 0);
    EXPECT_EQ(version.out.rfind("boardsim ", 0), 0u);
    EXPECT_TRUE(isOneLine(version.out)) << version.out;
}

// The image may stand anywhere among the options, and a repeatable option
// takes one value each time it is given, never the image after it.
TEST(BoardsimCommand, TheImageStandsAnywhereAndRepeatableOptionsTakeOneValue) {
    const std::string elf = ADCSTREAM_ELF;
    // One pass of the product: two lines, each ended by CR LF. A bare number as a source is the
    // converter reading itself, so 291 comes back unchanged, and AIN1 without a source reads 0.
    const std::string two = "AIN0: 291\r\nAIN1: 0\r\n";
    // An option that swallowed the image would leave the run without one, which ends with 2. A run
    // stopped by a text ends on the byte that completes it: `--expect AIN1` leaves "AIN1" without
    // its value, and with two expected texts both must have appeared.
    const struct {
        std::string args;
        int exitCode;
        std::string out;
    } cases[] = {
        {"--ain0 291 --pace fast --lines 2 " + elf, 0, two},
        {elf + " --ain0 291 --pace fast --lines 2", 0, two},
        {"--ain0 291 " + elf + " --pace fast --lines 2", 0, two},
        {"--fail-on ERROR " + elf + " --ain0 291 --pace fast --lines 2", 0, two},
        {"--expect AIN1 " + elf + " --ain0 291 --pace fast", 0, "AIN0: 291\r\nAIN1"},
        {"--expect AIN0 --expect AIN1 " + elf + " --ain0 291 --pace fast", 0, "AIN0: 291\r\nAIN1"},
        {"--fail-on 'AIN1: 0' --fail-on ERROR " + elf + " --ain0 291 --pace fast --duration 1s", 1, "AIN0: 291\r\nAIN1: 0"},
        {"--absent uart1 " + elf + " --absent uart2 --ain0 291 --pace fast --lines 2", 0, two},
        {"--pace fast --lines 2 --ain0 291 " + elf + " --expect 'AIN0: 291'", 0, "AIN0: 291"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args);
        const Outcome outcome = boardsim(c.args);
        EXPECT_EQ(outcome.exitCode, c.exitCode) << outcome.err;
        EXPECT_EQ(outcome.out, c.out);
    }
}

// A server on an address other machines reach needs its flag, and says so
// on stderr when it starts.
TEST(BoardsimCommand, APublicServerIsAllowedByNameAndWarnedAbout) {
    const std::string elf = ADCSTREAM_ELF;
    // Port 0 lets the system choose a free port, so parallel runs do not collide; the expected
    // warning stops at the colon because the number differs from run to run.
    const struct {
        std::string args;
        std::string warning;
    } cases[] = {
        {"--serial tcp:0.0.0.0:0 --serial-public", "boardsim: warning: UART0 listens on 0.0.0.0:"},
        {"--control tcp:0.0.0.0:0 --control-public", "boardsim: warning: the control port listens on 0.0.0.0:"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args);
        const Outcome outcome = boardsim(c.args + " --pace fast --duration 10ms " + elf);
        EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
        EXPECT_NE(outcome.err.find(c.warning), std::string::npos) << outcome.err;
        EXPECT_NE(outcome.err.find("which other machines can reach"), std::string::npos) << outcome.err;
    }
    // A loopback address with the flag is no warning.
    const Outcome loopback = boardsim("--serial tcp:127.0.0.1:0 --serial-public --pace fast --duration 10ms " + elf);
    EXPECT_EQ(loopback.exitCode, 0) << loopback.err;
    EXPECT_EQ(loopback.err.find("warning"), std::string::npos) << loopback.err;
}

// make run puts its defaults first and the user's ARGS after them.
TEST(BoardsimCommand, ALaterValueReplacesAnEarlierOneButAbsentAddsUp) {
    const std::string elf = ADCSTREAM_ELF;
    // The later source and the later line count win. 2 V reads round(2 / 3.3 * 4095) = 2482, and
    // four lines are two passes; the earlier values would have given a sine and a single pass.
    const Outcome later = boardsim("--ain0 sine:1Hz:0.2V:3.1V --duration 3s --pace fast --lines 2 "
                                   "--ain0 2V --lines 4 " + elf);
    EXPECT_EQ(later.exitCode, 0) << later.err;
    EXPECT_EQ(later.out, "AIN0: 2482\r\nAIN1: 0\r\nAIN0: 2482\r\nAIN1: 0\r\n");

    // A run that simply reaches its duration exits with 0. Code 3 shows that this one was ended
    // because the firmware was stuck on an absent peripheral.
    const Outcome absent = boardsim("--absent adc0 --absent uart0 --pace fast --duration 5s " + elf);
    EXPECT_EQ(absent.exitCode, 3);
    EXPECT_EQ(absent.out, "");
    EXPECT_NE(absent.err.find("(the peripheral is absent)"), std::string::npos) << absent.err;
}

TEST(BoardsimCommand, RunsTheImageAndReports) {
    // The statistics go to stderr, so stdout can be compared byte for byte even with --stats.
    const Outcome outcome =
        boardsim("--ain0 291 --ain1 2748 --lines 4 --pace fast --stats " + std::string(ADCSTREAM_ELF));
    EXPECT_EQ(outcome.exitCode, 0);
    EXPECT_EQ(outcome.out, "AIN0: 291\r\nAIN1: 2748\r\nAIN0: 291\r\nAIN1: 2748\r\n");
    for (const char *figure : {"simulated time", "wall time", "guest instructions", "ROM calls",
                               "characters sent", "passes per second", "line utilisation",
                               "CPU busy", "stack high-water"}) {
        EXPECT_NE(outcome.err.find(figure), std::string::npos) << figure << " in:\n" << outcome.err;
    }
}

TEST(BoardsimCommand, ATerminalInAnotherFormatCountsItsErrors) {
    // An 8N1 frame has 10 bits and an 8O1 frame 11. The reader takes the sender's stop bit for
    // parity and looks for its own stop bit one bit later, where the next character's start bit
    // may already be. That garbles the text and counts framing errors; the duration bounds the run
    // in any case.
    const Outcome outcome = boardsim("--ain0 291 --ain1 2748 --lines 4 --duration 1s --pace fast "
                                     "--stats --terminal-frame 8O1 " + std::string(ADCSTREAM_ELF));
    EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
    EXPECT_NE(outcome.out, "AIN0: 291\r\nAIN1: 2748\r\nAIN0: 291\r\nAIN1: 2748\r\n");
    for (const char *text : {"uart0 sends 8N1 frames but the terminal reads 8O1", "terminal errors     framing "}) {
        EXPECT_NE(outcome.err.find(text), std::string::npos) << text << " in:\n" << outcome.err;
    }
}

TEST(BoardsimCommand, SerialOutAndTraceGoToFiles) {
    const std::string serial = (scratch() / "serial.txt").string();
    const std::string trace = (scratch() / "trace.txt").string();
    const Outcome outcome = boardsim("--ain0 1V --ain1 2V --lines 2 --pace fast --serial-out " +
                                     serial + " --trace " + trace + " " + ADCSTREAM_ELF);
    EXPECT_EQ(outcome.exitCode, 0);
    EXPECT_EQ(outcome.out, "");
    // 1 V reads round(1 / 3.3 * 4095) = 1241 and 2 V reads 2482. The bytes go to this file instead
    // of stdout, which is why stdout must be empty.
    EXPECT_EQ(slurp(serial), "AIN0: 1241\r\nAIN1: 2482\r\n");
    EXPECT_EQ(slurp(trace).rfind("0.000", 0), 0u);
    EXPECT_NE(slurp(trace).find("SysCtlClockSet(0xc1000540)"), std::string::npos);
}

TEST(BoardsimCommand, FirmwareProblemsExitWith3) {
    // The 5 s duration is an upper bound that must not decide the outcome: reaching it would mean
    // exit 0, and the hang has to be recognised before.
    const Outcome hang = boardsim("--absent adc0 --pace fast --duration 5s " + std::string(ADCSTREAM_ELF));
    EXPECT_EQ(hang.exitCode, 3);
    EXPECT_EQ(hang.out, "");
    EXPECT_NE(hang.err.find("firmware waits forever: SysCtlPeripheralReady(0xf0003800)"),
              std::string::npos)
        << hang.err;
    const Outcome fault =
        boardsim("--pace fast --duration 1s " + std::string(FIXTURE_DIR) + "/fault_unclocked.elf");
    EXPECT_EQ(fault.exitCode, 3);
    EXPECT_NE(fault.err.find("uart0 while its clock is off"), std::string::npos) << fault.err;
}

// The product's own end-to-end check, as a CI step would write it.
TEST(BoardsimCommand, ExpectFailOnAndTimeoutAnswerLikeACiStep) {
    const std::string elf = std::string(" ") + ADCSTREAM_ELF;
    // In the C++ source '\\r\\n' is a backslash sequence that the shell's single quotes keep, and
    // boardsim turns it into CR LF itself. Hence the first run ends after the full second line,
    // while the --fail-on run stops at the last digit. Reaching --lines without the expected text
    // gives 4, just as the timeout does.
    const struct {
        std::string args;
        int exitCode;
        std::string out;
        std::string err;  // part of the one line on stderr; empty: nothing on stderr
    } cases[] = {
        {"--expect 'AIN0: 291\\r\\n' --expect 'AIN1: 2748\\r\\n' --fail-on ERROR --timeout 1s", 0,
         "AIN0: 291\r\nAIN1: 2748\r\n", ""},
        {"--fail-on 'AIN1: 2748' --timeout 1s", 1, "AIN0: 291\r\nAIN1: 2748",
         "--fail-on text 'AIN1: 2748' appeared on UART0 at 0.00"},
        {"--expect 'AIN0: 292' --timeout 20ms", 4, "",
         "'AIN0: 292' (--expect 1 of 1) had not appeared on UART0 by 0.020 s"},
        {"--expect 'AIN0: 292' --lines 2", 4, "AIN0: 291\r\nAIN1: 2748\r\n", "had not appeared"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args);
        const Outcome outcome = boardsim("--ain0 291 --ain1 2748 --pace fast " + c.args + elf);
        EXPECT_EQ(outcome.exitCode, c.exitCode);
        // The output is compared where the case states one. For the run cut off by its timeout,
        // the amount sent by then is not pinned down.
        if (!c.out.empty()) {
            EXPECT_EQ(outcome.out, c.out);
        }
        if (c.err.empty()) {
            EXPECT_EQ(outcome.err, "");
        } else {
            EXPECT_TRUE(isOneLine(outcome.err)) << outcome.err;
            EXPECT_NE(outcome.err.find(c.err), std::string::npos) << outcome.err;
        }
    }
}

// Ctrl-C, SIGTERM and SIGHUP end a run as asked: output flushed, stats
// printed, exit 0, also for a guest that returns into a ROM stub for ever;
// and a signal that comes once boardsim has its handlers but before the run
// has begun ends it as well (sent at once, or a while into the run).
TEST(BoardsimCommand, StopSignalsEndTheRunWithEverythingWritten) {
    // Two delays, three signals and two images make twelve runs. They reuse the same two files,
    // which are therefore truncated at each opening so that the sizes checked below belong to one
    // run.
    for (const int delayMs : {0, 300}) {
        for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
            for (const std::string &image :
                 {std::string(ADCSTREAM_ELF), std::string(FIXTURE_DIR) + "/rom_stub_return.elf"}) {
                SCOPED_TRACE(std::to_string(signal) + " after " + std::to_string(delayMs) + " ms " + image);
                const fs::path serial = scratch() / "signal_serial";
                const fs::path err = scratch() / "signal_err";
                const int out = open(serial.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                const int errFd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                // Neither a duration nor a line count is given, so the signal is what ends the
                // run.
                const pid_t pid = spawn({"--pace", "realtime", "--stats", "--ain0", "1V", image}, out, errFd);
                // The child holds its own duplicates; closing these keeps the test from gathering
                // two descriptors per round.
                close(out);
                close(errFd);
                // Not before it catches the signal (until then it ends as
                // any program does), however long a loaded machine takes.
                const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
                // A signal sent before the handler exists would kill the process and give -1. The
                // short polling step makes the zero-delay runs hit the moment just after the
                // handlers are installed.
                while (!catches(pid, signal) && std::chrono::steady_clock::now() < until) {
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                }
                ASSERT_TRUE(catches(pid, signal));
                std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
                kill(pid, signal);
                EXPECT_EQ(waitUpTo(pid, 20), 0);
                const std::string stats = slurp(err);
                // The size is taken after the process has ended, so it covers everything flushed
                // on the way out. The closing comma makes the whole number match: 12 cannot pass
                // for 123. A run stopped before its first character has to report 0 in the same
                // way.
                const std::string sent = "characters sent     uart0 " + std::to_string(fs::file_size(serial)) + ",";
                EXPECT_NE(stats.find(sent), std::string::npos) << stats;
                EXPECT_NE(stats.find("serial output       " + std::to_string(fs::file_size(serial)) + " bytes"),
                          std::string::npos)
                    << stats;
            }
        }
    }
}

TEST(BoardsimCommand, FailedTraceAndStatsWritesExitWith5) {
    // /dev/full can be opened, but each write to it fails for lack of space. The failure therefore
    // comes from the writing, with code 5, whereas the path further down that cannot be opened at
    // all gives 2.
    const Outcome trace = boardsim("--pace fast --duration 1s --trace /dev/full " + std::string(ADCSTREAM_ELF));
    EXPECT_EQ(trace.exitCode, 5);
    EXPECT_TRUE(isOneLine(trace.err)) << trace.err;
    EXPECT_EQ(trace.err, "boardsim: /dev/full: trace write failed: No space left on device\n");

    // The redirection inside the script replaces the one shell() sets up, so the message is lost
    // and the exit code alone tells of the failure. The serial output must still be complete.
    const Outcome stats = shell("$BOARDSIM --pace fast --lines 2 --stats $ELF 2>/dev/full");
    EXPECT_EQ(stats.exitCode, 5);
    EXPECT_EQ(stats.out, "AIN0: 0\r\nAIN1: 0\r\n");

    const Outcome missing = boardsim("--trace /no/such/dir/trace.txt " + std::string(ADCSTREAM_ELF));
    EXPECT_EQ(missing.exitCode, 2);
    EXPECT_EQ(missing.err, "boardsim: /no/such/dir/trace.txt: cannot open for writing: No such file or directory\n");
}

// A run that ends mid-line finishes the line on stderr when the serial
// output is a terminal or the same file as stderr; a file or pipe of its
// own gets exactly the bytes.
TEST(BoardsimCommand, ARunEndingMidLineLeavesTheNextTextOnALineOfItsOwn) {
    // --expect ends the run on the last character of "AIN0", in the middle of the board's first
    // line.
    const std::vector<std::string> args = {"--pace", "fast", "--stats", "--expect", "AIN0", ADCSTREAM_ELF};
    // A pseudo-terminal stands in for the user's terminal: boardsim writes to one end and the test
    // reads the other. O_NOCTTY keeps it from becoming the test's controlling terminal.
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    // The other end can be opened only once it has been granted and unlocked, so these two calls
    // must come before the open.
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const int terminal = open(ptsname(master), O_RDWR | O_NOCTTY);
    const fs::path err = scratch() / "midline_err";
    int errFd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    EXPECT_EQ(waitFor(spawn(args, terminal, errFd)), 0);
    close(terminal);
    close(errFd);
    char bytes[64] = {};
    // The child has ended, so its few bytes are already waiting and one read collects them. A
    // failed read counts as no bytes in the comparison below.
    const ssize_t got = read(master, bytes, sizeof bytes);
    close(master);
    EXPECT_EQ(std::string(bytes, got > 0 ? static_cast<size_t>(got) : 0), "AIN0");
    // The added line feed is written to stderr, ahead of the statistics; the terminal itself got
    // just the four characters.
    EXPECT_EQ(slurp(err).rfind("\nboardsim: stats\n", 0), 0u) << slurp(err);

    const fs::path file = scratch() / "midline_out";
    int out = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    errFd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    EXPECT_EQ(waitFor(spawn(args, out, errFd)), 0);
    close(out);
    close(errFd);
    EXPECT_EQ(slurp(file), "AIN0");
    EXPECT_EQ(slurp(err).rfind("boardsim: stats\n", 0), 0u) << slurp(err);

    out = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // One descriptor serves as both streams. Their shared offset puts the statistics behind the
    // serial bytes, and the line feed between them keeps the heading off the unfinished line.
    EXPECT_EQ(waitFor(spawn(args, out, out)), 0);
    close(out);
    EXPECT_EQ(slurp(file).rfind("AIN0\nboardsim: stats\n", 0), 0u) << slurp(file);
}

// A CSV source is read once, from a pipe or a FIFO as from a file.
TEST(BoardsimCommand, CsvSourcesComeFromPipesAndFifos) {
    const std::string expected = "AIN0: 1241\r\nAIN1: 2482\r\n";
    // The pipe replaces the /dev/null stdin within the script, so /dev/stdin is printf's output.
    // The shell's printf turns \n into line feeds. This CSV has a heading row and the one for the
    // FIFO has none; both give 1 V from time 0, hence the same expected text.
    const Outcome pipe = shell("printf \"time,ain0\\n0,1V\\n\" | $BOARDSIM --ain0 csv:/dev/stdin --ain1 2V "
                               "--lines 2 --pace fast $ELF");
    EXPECT_EQ(pipe.exitCode, 0) << pipe.err;
    EXPECT_EQ(pipe.out, expected);

    const fs::path fifo = scratch() / "input.fifo";
    // mkfifo fails when the name exists, so one left by an earlier run is removed first; removing
    // a name that is not there is no error.
    fs::remove(fifo);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Opening a FIFO for writing blocks until someone opens it for reading. The writer runs in the
    // background, as in the foreground the shell would never get to start boardsim. Opening it a
    // second time would find no writer left and block.
    const Outcome named = shell("printf \"0,1V\\n\" >" + fifo.string() + " & $BOARDSIM --ain0 csv:" +
                                fifo.string() + " --ain1 2V --lines 2 --pace fast $ELF");
    EXPECT_EQ(named.exitCode, 0) << named.err;
    EXPECT_EQ(named.out, expected);
}

TEST(BoardsimCommand, AReadyDelayPastTheHangTimeoutSaysWhichToChange) {
    // The delay is the largest one the option takes and the hang timeout is 1 ms, so the hang
    // check strikes long before the peripheral becomes ready. The run counts as a firmware
    // problem, code 3, but the message has to point at the two options.
    const Outcome outcome =
        boardsim("--ready-delay 4294967295 --hang-timeout 1ms --pace fast " + std::string(ADCSTREAM_ELF));
    EXPECT_EQ(outcome.exitCode, 3);
    EXPECT_NE(outcome.err.find("--ready-delay is longer than --hang-timeout"), std::string::npos) << outcome.err;
}

#if !defined(__SANITIZE_ADDRESS__)
// Too little address space for the CPU engine: one line and exit 2. (The
// sanitizer build needs far more address space than any limit here.)
TEST(BoardsimCommand, OutOfMemoryIsOneLineAndExit2) {
    // The limit counts KiB, so this is about 390 MiB. It is set in the shell that shell() starts
    // and holds for that shell and boardsim, not for the test process.
    const Outcome outcome = shell("ulimit -v 400000; $BOARDSIM --pace fast --lines 2 $ELF");
    EXPECT_EQ(outcome.exitCode, 2);
    EXPECT_EQ(outcome.err, "boardsim: out of memory\n");
}
#endif

}  // namespace
