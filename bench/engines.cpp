/*
 * Times the store loop on the board, which runs inside this process, and on QEMU, which runs as a
 * child process, then counts the host instructions of boardsim under callgrind. The store loop
 * runs at two lengths on each engine, and the rate comes from the difference between them. The
 * host cost also takes a short and a long run, but keeps both counts as they are. A tool that is
 * not on PATH leaves a note in the result, while a board or callgrind run that fails throws. Child
 * programs run one at a time, each waited for before the next starts.
 */
#include "engines.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "board/board.h"
#include "core/elf_file.h"

extern char **environ;

namespace bench {

namespace {

using WallClock = std::chrono::steady_clock;

// Each count is run this often and its best wall time kept: the machine's
// load only ever slows a run down.
constexpr unsigned kRepeats = 3;
// The loop's two lengths on each engine: the board runs some 50-100 M guest
// instructions a wall second on this loop, QEMU some 30 times that.
constexpr uint64_t kBoardIterations[2] = {2'000'000, 12'000'000};
// The board's lengths differ by 10 million iterations, or 90 million instructions at 9 each;
// QEMU's differ by 300 million, or 2.7 billion. At the speeds above, either difference takes about
// one to two seconds. The counts must stay below 2^32, as each engine is given its count as a
// 32-bit word.
constexpr uint64_t kQemuIterations[2] = {20'000'000, 320'000'000};

uint32_t symbolAddress(const boardsim::ElfImage &image, const char *name) {
    const boardsim::ElfSymbol *symbol = image.findSymbol(name);
    if (!symbol) throw std::runtime_error(std::string("store loop image: no symbol ") + name);
    // A Thumb function's symbol has bit 0 set, though its code starts at the even address: 0x101
    // becomes 0x100. An aligned data word's address passes through unchanged.
    return static_cast<uint32_t>(symbol->value) & ~1u;
}

// Runs `argv` with stdout to /dev/null and stderr to `stderrPath` (or
// /dev/null); its exit status, -1 when it could not start or was killed.
int runProgram(const std::vector<std::string> &argv, const std::string &stderrPath = "/dev/null") {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderrPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The pointers borrow the strings of `argv`, which outlive the spawn, and the list has to end
    // in a null pointer.
    std::vector<char *> args;
    for (const std::string &arg : argv) args.push_back(const_cast<char *>(arg.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    // The result is an error number, with 0 for success. The file actions are no longer needed
    // once the call returns, so they are released on both outcomes.
    const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return -1;
    int status = 0;
    // WEXITSTATUS means something only after a normal exit, so a child ended by a signal is sorted
    // out first.
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// An unset PATH counts as empty and finds nothing. Empty entries are skipped, since they would
// otherwise turn into a lookup in the root directory.
bool onPath(const std::string &program) {
    const char *path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        if (!dir.empty() && access((dir + "/" + program).c_str(), X_OK) == 0) return true;
    }
    return false;
}

// Each call builds a new board, so no repeat starts from the state another one left. The count is
// written between loading the image and running it, and the clock covers the run alone.
double boardRun(const boardsim::ElfImage &image, uint32_t countWord, uint32_t done,
                uint64_t iterations) {
    boardsim::BoardOptions options;
    options.warn = [](const std::string &) {};
    boardsim::Board board(options);
    board.load(image);
    board.cpu().writeWord(countWord, static_cast<uint32_t>(iterations));
    // BenchDone's endless loop ends the run (the board stops there, parked).
    bool reached = false;
    board.onReach(done, [&reached] { reached = true; });
    const auto begin = WallClock::now();
    const boardsim::RunResult result = board.run();
    const double wall = std::chrono::duration<double>(WallClock::now() - begin).count();
    // A lower bound, since the code before the loop executes instructions too: 2,000,000
    // iterations need at least 18,000,000. Falling short means the loop did not run the count
    // asked for, even if BenchDone was reached.
    const uint64_t expected = iterations * StoreLoopFigures::kInstructionsPerIteration;
    if (!reached || result.reason != boardsim::StopReason::Parked || board.stats().instructions < expected) {
        throw std::runtime_error("store loop on the board did not reach BenchDone: " + result.diagnosis);
    }
    return wall;
}

// Time common to both runs, such as start-up, cancels in the subtraction. Board runs of 0.5 s and
// 1.5 s would give 90,000,000 instructions over 1.0 s. A difference of zero or less, which noise
// can cause, would give an infinite or negative rate, so it leaves a note instead.
void settle(EngineRate &rate) {
    const double seconds = rate.wallSeconds[1] - rate.wallSeconds[0];
    const double instructions = static_cast<double>(rate.iterations[1] - rate.iterations[0]) *
                                StoreLoopFigures::kInstructionsPerIteration;
    rate.measured = seconds > 0;
    if (rate.measured) {
        rate.instructionsPerSecond = instructions / seconds;
    } else {
        rate.note = "the longer run was not slower";
    }
}

}  // namespace

// The board's figures are complete before QEMU is looked for, so the early returns below still
// hand them back. An unreadable image or a missing symbol throws instead.
StoreLoopFigures measureStoreLoop(const std::string &boardImage, const std::string &qemuImage) {
    StoreLoopFigures figures;
    const boardsim::ElfImage board = boardsim::readElf(boardImage);
    const uint32_t countWord = symbolAddress(board, "g_benchIterations");
    const uint32_t done = symbolAddress(board, "BenchDone");
    for (unsigned i = 0; i < 2; ++i) {
        figures.board.iterations[i] = kBoardIterations[i];
        // A starting value in seconds, far above a real run's time, so that the first repeat
        // replaces it.
        double best = 1e9;
        for (unsigned repeat = 0; repeat < kRepeats; ++repeat) {
            best = std::min(best, boardRun(board, countWord, done, kBoardIterations[i]));
        }
        figures.board.wallSeconds[i] = best;
    }
    settle(figures.board);

    if (!onPath("qemu-system-arm")) {
        figures.qemu.note = "qemu-system-arm is not installed (tools/install-deps.sh bench)";
        return figures;
    }
    const boardsim::ElfImage qemu = boardsim::readElf(qemuImage);
    // The text takes 11 of the 16 bytes: "0x", eight hex digits and the closing null.
    char address[16];
    std::snprintf(address, sizeof address, "0x%08x", symbolAddress(qemu, "g_benchIterations"));
    for (unsigned i = 0; i < 2; ++i) {
        figures.qemu.iterations[i] = kQemuIterations[i];
        // No -icount: QEMU translates and runs at full speed, as the board's
        // engine (QEMU's code generator) does.
        const std::vector<std::string> argv = {
            "qemu-system-arm", "-M", "mps2-an386", "-display", "none", "-monitor", "none",
            "-serial", "null", "-semihosting-config", "enable=on,target=native", "-kernel", qemuImage,
            "-device", "loader,addr=" + std::string(address) + ",data=" + std::to_string(kQemuIterations[i]) +
                           ",data-len=4"};
        double best = 1e9;
        for (unsigned repeat = 0; repeat < kRepeats; ++repeat) {
            const auto begin = WallClock::now();
            // This blocks until QEMU exits, with no time limit, so the image has to end the
            // emulation itself, and with status 0. The time includes QEMU's own start-up, which
            // settle() takes out.
            const int status = runProgram(argv);
            const double wall = std::chrono::duration<double>(WallClock::now() - begin).count();
            // A failed run may end early, and its short time would then win the minimum, so one
            // failure gives up the whole QEMU figure.
            if (status != 0) {
                figures.qemu.note = "qemu-system-arm ended with status " + std::to_string(status);
                return figures;
            }
            best = std::min(best, wall);
        }
        figures.qemu.wallSeconds[i] = best;
    }
    settle(figures.qemu);
    return figures;
}

namespace {

// "==123== Collected : 16508482" in callgrind's report.
uint64_t collected(const std::string &path) {
    // A file that cannot be opened yields no lines and ends in the same exception as a report
    // without the tag.
    std::ifstream in(path);
    std::string line;
    const std::string tag = "Collected : ";
    while (std::getline(in, line)) {
        const size_t at = line.find(tag);
        if (at != std::string::npos) return std::stoull(line.substr(at + tag.size()));
    }
    throw std::runtime_error("no instruction count in callgrind's output " + path);
}

// A temporary file's name, the file made empty; removed when it goes.
class TemporaryFile {
public:
    explicit TemporaryFile(const char *what) {
        const int fd = mkstemp(path_);
        if (fd < 0) throw std::runtime_error(std::string("no temporary file for ") + what);
        // Only the name is needed from here on: the child opens the file again by its path.
        close(fd);
    }
    ~TemporaryFile() { unlink(path_); }
    // A copy would remove the same file a second time, perhaps while the other object still relied
    // on it.
    TemporaryFile(const TemporaryFile &) = delete;
    TemporaryFile &operator=(const TemporaryFile &) = delete;
    const char *path() const { return path_; }

private:
    // mkstemp writes the chosen name over the six X's, so this must be a writable array and not a
    // pointer to a literal.
    char path_[32] = "/tmp/bench_callgrind_XXXXXX";
};

// Callgrind's count for a run of `duration`; with `perCall`, the board's
// figures from the run's profile (callgrind's output kept in a temporary file
// until it is read). A profile that cannot be read leaves a note on each
// figure, and the count stands.
uint64_t hostInstructions(const std::string &boardsim, const std::string &image, const RunInputs &inputs,
                          const std::string &duration, BoardCallCosts *perCall = nullptr) {
    const TemporaryFile log("callgrind's report");
    // Held in an optional because it is needed only for a profile, and built in place because the
    // type cannot be copied. Both files are removed on every way out, exceptions included.
    std::optional<TemporaryFile> out;
    if (perCall) out.emplace("callgrind's output");
    const int status = runProgram({"valgrind", "--tool=callgrind",
                                   std::string("--callgrind-out-file=") + (out ? out->path() : "/dev/null"),
                                   boardsim, "--pace", "fast", "--duration", duration, "--ain0", inputs.ain0,
                                   "--ain1", inputs.ain1, image},
                                  log.path());
    // Valgrind passes on the exit status of the program it ran, so this catches a failure of
    // boardsim as well as one of valgrind.
    if (status != 0) {
        throw std::runtime_error("callgrind's run of boardsim ended with status " + std::to_string(status));
    }
    const uint64_t count = collected(log.path());
    if (!perCall) return count;
    try {
        const CallgrindProfile profile = CallgrindProfile::read(out->path());
        // Both are callgrind's sum of the run; a reader that lost lines would differ.
        if (profile.total() != count) {
            throw std::runtime_error("callgrind's output adds up to " + std::to_string(profile.total()) +
                                     " instructions, its report says " + std::to_string(count));
        }
        *perCall = boardCallCosts(profile);
    } catch (const std::runtime_error &error) {
        for (PerCallCost *figure : {&perCall->block, &perCall->romCall, &perCall->uartCharPut}) {
            figure->note = error.what();
        }
    }
    return count;
}

}  // namespace

// Only the long run asks for a profile, so the per-call figures come from it alone. `measured` is
// set last, after both runs have succeeded.
HostCost measureHostCost(const std::string &boardsim, const std::string &image,
                         const RunInputs &inputs, double seconds) {
    HostCost cost;
    cost.runSeconds = seconds;
    if (!onPath("valgrind")) {
        cost.note = "valgrind is not installed";
        return cost;
    }
    // Has to agree with the default of `startupSeconds`, 0.001, which is not set here.
    cost.startup = hostInstructions(boardsim, image, inputs, "1ms");
    char duration[32];
    // %g drops trailing zeros and keeps six significant digits: 0.25 becomes "0.25s" and 2 becomes
    // "2s".
    std::snprintf(duration, sizeof duration, "%gs", seconds);
    cost.run = hostInstructions(boardsim, image, inputs, duration, &cost.perCall);
    cost.measured = true;
    return cost;
}

}  // namespace bench
