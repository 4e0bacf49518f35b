// The boardsim command: bad images and bad options end with one clear line
// and exit code 2; the output and the exit codes of normal and faulting runs.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Outcome {
    int exitCode;
    std::string out;
    std::string err;
};

std::string slurp(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

fs::path scratch() {
    static const fs::path dir = [] {
        fs::path d = fs::temp_directory_path() / ("boardsim_cli_" + std::to_string(getpid()));
        fs::create_directories(d);
        return d;
    }();
    return dir;
}

Outcome boardsim(const std::string &args) {
    const fs::path out = scratch() / "stdout";
    const fs::path err = scratch() / "stderr";
    const std::string command = std::string(BOARDSIM) + " " + args + " >" + out.string() + " 2>" +
                                err.string() + " </dev/null";
    const int status = std::system(command.c_str());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, slurp(out), slurp(err)};
}

std::vector<uint8_t> productBytes() {
    const std::string bytes = slurp(ADCSTREAM_ELF);
    return {bytes.begin(), bytes.end()};
}

std::string writeImage(const std::string &name, const std::vector<uint8_t> &bytes) {
    const fs::path path = scratch() / name;
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path.string();
}

uint32_t read32(const std::vector<uint8_t> &bytes, size_t at) {
    return bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 | static_cast<uint32_t>(bytes[at + 3]) << 24;
}

void write32(std::vector<uint8_t> &bytes, size_t at, uint32_t value) {
    for (unsigned b = 0; b < 4; ++b) bytes[at + b] = static_cast<uint8_t>(value >> (8 * b));
}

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
    wrongMachine[18] = 3;  // e_machine: x86
    wrongMachine[19] = 0;
    std::vector<uint8_t> outside = product;
    const uint32_t phoff = read32(product, 28);
    write32(outside, phoff + 12, 0x10000000);  // first PT_LOAD's load address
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
        EXPECT_EQ(outcome.err.rfind("boardsim: " + path + ": ", 0), 0u) << outcome.err;
        EXPECT_NE(outcome.err.find(c.reason), std::string::npos) << outcome.err;
    }
    const Outcome missing = boardsim("--duration 10ms " + (scratch() / "no_such.elf").string());
    EXPECT_EQ(missing.exitCode, 2);
    EXPECT_TRUE(isOneLine(missing.err)) << missing.err;
}

TEST(BoardsimCommand, BadOptionValuesGiveOneLineAndExit2) {
    const std::string elf = ADCSTREAM_ELF;
    const std::vector<std::string> cases = {
        "--duration 2x " + elf,
        "--duration -1s " + elf,
        "--hang-timeout 0 " + elf,
        "--lines many " + elf,
        "--pace slow " + elf,
        "--absent uart7 " + elf,
        "--noise -1 " + elf,
        "--ready-delay soon " + elf,
        "--ready-delay -1 " + elf,
        "--ready-delay 4294967296 " + elf,
        "--lines -5 " + elf,
        "--lines 0x3 " + elf,
        "--lines 99999999999999999999999 " + elf,
        "--seed -1 " + elf,
        "--duration 0.0001ns " + elf,
        "--ain0 '' " + elf,
        "--ain0 bogus " + elf,
        "--ain1 sine:1Hz " + elf,
        "--bogus " + elf,
        "--duration 1s",  // no image
    };
    for (const std::string &args : cases) {
        SCOPED_TRACE(args);
        const Outcome outcome = boardsim(args);
        EXPECT_EQ(outcome.exitCode, 2);
        EXPECT_EQ(outcome.out, "");
        EXPECT_TRUE(isOneLine(outcome.err)) << outcome.err;
        EXPECT_EQ(outcome.err.rfind("boardsim: ", 0), 0u) << outcome.err;
    }
}

// make run puts its defaults first and the user's ARGS after them.
TEST(BoardsimCommand, ALaterValueReplacesAnEarlierOneButAbsentAddsUp) {
    const std::string elf = ADCSTREAM_ELF;
    const Outcome later = boardsim("--ain0 sine:1Hz:0.2V:3.1V --duration 3s --pace fast --lines 2 "
                                   "--ain0 2V --lines 4 " + elf);
    EXPECT_EQ(later.exitCode, 0) << later.err;
    EXPECT_EQ(later.out, "AIN0: 2482\r\nAIN1: 0\r\nAIN0: 2482\r\nAIN1: 0\r\n");

    const Outcome absent = boardsim("--absent adc0 --absent uart0 --pace fast --duration 5s " + elf);
    EXPECT_EQ(absent.exitCode, 3);
    EXPECT_EQ(absent.out, "");
    EXPECT_NE(absent.err.find("(the peripheral is absent)"), std::string::npos) << absent.err;
}

TEST(BoardsimCommand, RunsTheImageAndReports) {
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

TEST(BoardsimCommand, SerialOutAndTraceGoToFiles) {
    const std::string serial = (scratch() / "serial.txt").string();
    const std::string trace = (scratch() / "trace.txt").string();
    const Outcome outcome = boardsim("--ain0 1V --ain1 2V --lines 2 --pace fast --serial-out " +
                                     serial + " --trace " + trace + " " + ADCSTREAM_ELF);
    EXPECT_EQ(outcome.exitCode, 0);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(slurp(serial), "AIN0: 1241\r\nAIN1: 2482\r\n");
    EXPECT_EQ(slurp(trace).rfind("0.000", 0), 0u);
    EXPECT_NE(slurp(trace).find("SysCtlClockSet(0xc1000540)"), std::string::npos);
}

TEST(BoardsimCommand, FirmwareProblemsExitWith3) {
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

}  // namespace
