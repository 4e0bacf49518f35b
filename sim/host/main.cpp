// boardsim: runs a firmware image on the simulated board.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iostream>
#include <memory>
#include <new>
#include <numeric>
#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

#include "board/board.h"
#include "board/coverage.h"
#include "board/signal_trace.h"
#include "host/control.h"
#include "core/elf_file.h"
#include "host/gdb_server.h"
#include "host/lcov.h"
#include "board/loader.h"
#include "host/options.h"
#include "host/serial.h"
#include "host/vcd.h"

namespace {

boardsim::Board *g_board = nullptr;

volatile std::sig_atomic_t g_interrupted = 0;

extern "C" void onStopSignal(int) {
    g_interrupted = 1;
    if (g_board) g_board->requestStop();
}

// Ctrl-C, SIGTERM and SIGHUP end the run as --duration would, once; a second
// one kills the program as usual. Writes to a closed pipe fail with EPIPE
// instead of killing it, so the failure is reported.
void catchSignals() {
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    action.sa_flags = SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &action, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
}

void restoreSignals() {
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) std::signal(signal, SIG_DFL);
}

// An output file whose first failing write is kept with its reason.
class CheckedFile final : public std::streambuf {
public:
    explicit CheckedFile(int fd) : fd_(fd) { setp(buffer_, buffer_ + sizeof buffer_); }
    ~CheckedFile() override {
        sync();
        if (fd_ >= 0) ::close(fd_);
    }
    CheckedFile(const CheckedFile &) = delete;
    CheckedFile &operator=(const CheckedFile &) = delete;

    // 0 while every write has succeeded.
    int error() const { return error_; }
    // Flushes and closes; false if anything could not be written.
    bool close() {
        sync();
        if (fd_ >= 0 && ::close(fd_) != 0 && !error_) error_ = errno;
        fd_ = -1;
        return error_ == 0;
    }

protected:
    int_type overflow(int_type c) override {
        if (!drain()) return traits_type::eof();
        if (!traits_type::eq_int_type(c, traits_type::eof())) {
            *pptr() = traits_type::to_char_type(c);
            pbump(1);
        }
        return traits_type::not_eof(c);
    }
    int sync() override { return drain() ? 0 : -1; }

private:
    bool drain() {
        const char *from = pbase();
        while (from < pptr() && !error_ && fd_ >= 0) {
            const ssize_t done = ::write(fd_, from, static_cast<size_t>(pptr() - from));
            if (done < 0 && errno == EINTR) continue;
            if (done <= 0) {
                error_ = done < 0 ? errno : EIO;
                break;
            }
            from += done;
        }
        setp(buffer_, buffer_ + sizeof buffer_);
        return error_ == 0;
    }

    int fd_;
    int error_ = 0;
    char buffer_[64 * 1024];
};

// An output file opened for the run (truncated), or nullptr after one line
// on stderr.
std::unique_ptr<CheckedFile> openOutput(const std::string &path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        std::fprintf(stderr, "boardsim: %s: cannot open for writing: %s\n", path.c_str(), std::strerror(errno));
        return nullptr;
    }
    return std::make_unique<CheckedFile>(fd);
}

// What --coverage needs through the run: the image's line table, read
// before the run so an image without one is refused at once, what ran,
// and the file it goes to.
struct CoverageRun {
    boardsim::LineTable lines;
    boardsim::CodeCoverage ran;
    std::unique_ptr<CheckedFile> file;
};

// Writes the tracefile; an error line when it fails.
std::string writeCoverage(CoverageRun &coverage, const std::string &path) {
    std::ostream out(coverage.file.get());
    boardsim::writeTracefile(out, boardsim::coverLines(coverage.lines, coverage.ran.blocks()));
    out.flush();
    if (coverage.file->close()) return "";
    return "boardsim: " + path + ": coverage write failed: " + std::strerror(coverage.file->error()) + "\n";
}

bool sameFile(std::FILE *a, std::FILE *b) {
    struct stat first {};
    struct stat second {};
    return fstat(fileno(a), &first) == 0 && fstat(fileno(b), &second) == 0 &&
           first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

// "uart0 12, uart1 0, uart2 0": a count for each UART, in the registry's order.
std::string perUart(const std::vector<uint64_t> &counts) {
    std::string out;
    for (size_t i = 0; i < counts.size(); ++i) {
        out += (i ? ", uart" : "uart") + std::to_string(i) + " " + std::to_string(counts[i]);
    }
    return out;
}

void printStats(const boardsim::Stats &stats) {
    using boardsim::toSeconds;
    const double simulated = toSeconds(stats.simulated);
    std::fprintf(stderr, "boardsim: stats\n");
    std::fprintf(stderr, "  simulated time      %.6f s\n", simulated);
    std::fprintf(stderr, "  wall time           %.3f s (%.1fx real time)\n", stats.wallSeconds,
                 stats.wallSeconds > 0 ? simulated / stats.wallSeconds : 0.0);
    std::fprintf(stderr, "  guest instructions  %llu (firmware only; one cycle each)\n",
                 static_cast<unsigned long long>(stats.instructions));
    std::fprintf(stderr, "  ROM calls           %llu\n",
                 static_cast<unsigned long long>(stats.romCallTotal));
    for (const auto &[name, count] : stats.romCalls) {
        std::fprintf(stderr, "    %-26s %llu\n", name.c_str(), static_cast<unsigned long long>(count));
    }
    std::fprintf(stderr, "  characters sent     %s\n", perUart(stats.uartChars).c_str());
    if (std::accumulate(stats.uartLost.begin(), stats.uartLost.end(), uint64_t{0})) {
        std::fprintf(stderr, "  characters lost     %s (TX pin not routed)\n",
                     perUart(stats.uartLost).c_str());
    }
    if (stats.uart0Received + stats.uart0ReceiveLost) {
        std::fprintf(stderr, "  received on uart0   %llu, lost %llu\n",
                     static_cast<unsigned long long>(stats.uart0Received),
                     static_cast<unsigned long long>(stats.uart0ReceiveLost));
    }
    if (stats.terminalFramingErrors + stats.terminalParityErrors + stats.terminalBreaks) {
        std::fprintf(stderr, "  terminal errors     framing %llu, parity %llu, breaks %llu\n",
                     static_cast<unsigned long long>(stats.terminalFramingErrors),
                     static_cast<unsigned long long>(stats.terminalParityErrors),
                     static_cast<unsigned long long>(stats.terminalBreaks));
    }
    std::fprintf(stderr, "  lines on uart0      %llu\n", static_cast<unsigned long long>(stats.lines));
    if (simulated > 0) {
        std::fprintf(stderr, "  passes per second   %.2f (a pass is two lines)\n",
                     stats.lines / 2.0 / simulated);
        if (stats.uart0Baud > 0) {
            const double capacity = stats.uart0Baud / stats.uart0FrameBits;
            std::fprintf(stderr,
                         "  line utilisation    %.2f %% of %.1f chars/s (%.1f baud, %u bits per "
                         "character)\n",
                         100.0 * stats.uartChars[0] / simulated / capacity, capacity,
                         stats.uart0Baud, stats.uart0FrameBits);
        }
        std::fprintf(stderr,
                     "  CPU busy            %.2f %% (the rest waits for room in the TX FIFO, or sleeps: "
                     "%.2f %% asleep)\n",
                     100.0 * (1.0 - toSeconds(stats.txFifoWait + stats.asleep) / simulated),
                     100.0 * toSeconds(stats.asleep) / simulated);
    }
    std::fprintf(stderr,
                 "  stack high-water    %u bytes (ROM operations are emulated and use no guest "
                 "stack)\n",
                 stats.stackHighWater);
}

void printSerialStats(const boardsim::SerialPort &serial) {
    const boardsim::SerialCounts &counts = serial.counts();
    std::fprintf(stderr, "  serial output       %llu bytes written to %s\n",
                 static_cast<unsigned long long>(counts.written), serial.where().c_str());
    if (!serial.interactive()) return;
    std::fprintf(stderr,
                 "  serial clients      %llu; lost %llu bytes with no client, %llu to a slow one; "
                 "%llu received\n",
                 static_cast<unsigned long long>(counts.clients),
                 static_cast<unsigned long long>(counts.unattached),
                 static_cast<unsigned long long>(counts.overflow),
                 static_cast<unsigned long long>(counts.received));
}

// Bytes a client may have on UART0's receive line ahead of the board: more
// than a run chunk takes at 115200 baud, so the line never idles between
// chunks while the client has more.
constexpr size_t kReceiveAhead = 256;

// What the serial client sends goes onto UART0's receive line, which takes
// it at the programmed rate; a client far ahead of it waits in its own
// buffers.
bool receiveOnUart0(boardsim::Board &board, uint8_t byte) {
    boardsim::Uart &uart0 = board.uart(0);
    if (uart0.receivePending() >= kReceiveAhead) return false;
    uart0.queueReceive(byte);
    return true;
}

// The board under a debugger: built afresh for every reset.
// `atLineStart` follows UART0's output; `finishLine` ends a line left open.
int runUnderDebugger(const boardsim::CommandLine &options, const boardsim::ElfImage &image,
                     boardsim::SerialPort &serial, bool &atLineStart, const std::function<void()> &finishLine,
                     CoverageRun *coverage) {
    std::unique_ptr<boardsim::GdbServer> server;
    const boardsim::GdbAddress address = boardsim::parseGdbAddress(options.gdb);
    try {
        server = std::make_unique<boardsim::GdbServer>(address);
    } catch (const std::exception &error) {
        std::fprintf(stderr, "boardsim: --gdb %s\n", error.what());
        return 2;
    }
    // Each reset builds the board anew; the control port follows it.
    std::unique_ptr<boardsim::ControlPort> control;
    boardsim::BoardTarget target(
        [&] {
            auto board = std::make_unique<boardsim::Board>(options.board);
            board->load(image);
            board->setSerialSink([&serial, &atLineStart](uint8_t byte) {
                serial.send(byte);
                atLineStart = byte == '\n';
            });
            if (control) control->retarget(*board);
            // Every board of the session adds to the same record.
            if (coverage) board->setCoverage(&coverage->ran);
            return board;
        },
        std::cerr, options.board.trace ? options.board.trace : &std::cerr,
        static_cast<size_t>(options.historyLimitMib) << 20);
    if (options.controlPort) {
        try {
            control = std::make_unique<boardsim::ControlPort>(target.board(), *options.controlPort);
        } catch (const std::runtime_error &error) {
            std::fprintf(stderr, "boardsim: %s\n", error.what());
            return 2;
        }
        std::fprintf(stderr, "boardsim: control port on 127.0.0.1:%u\n", control->port());
    }
    std::fprintf(stderr, "boardsim: gdb server on %s:%u, the core holds at reset until gdb resumes it\n",
                 server->host().c_str(), server->port());
    if (!boardsim::isLoopback(address)) {
        std::fprintf(stderr,
                     "boardsim: warning: the gdb server listens where other machines reach it: "
                     "anyone who connects can read and change the board's memory and run it\n");
    }
    serial.onFailure([&target] { target.board().stopForHostOutput(); });
    serial.setReceiver([&target](uint8_t byte) { return receiveOnUart0(target.board(), byte); });
    int code = server->serve(target, [] { return g_interrupted != 0; });
    control.reset();  // its thread posts to the board: gone before the board
    restoreSignals();
    serial.finish();
    finishLine();  // an end through the debugger (kill, a dropped run) too
    if (coverage) {
        const std::string failed = writeCoverage(*coverage, options.coverageFile);
        if (!failed.empty()) {
            std::fputs(failed.c_str(), stderr);
            code = boardsim::kExitHostOutput;
        }
    }
    if (options.stats) {
        printStats(target.board().stats());
        printSerialStats(serial);
    }
    return code;
}

int run(boardsim::CommandLine &options) {
    boardsim::ElfImage image;
    try {
        image = boardsim::readElf(options.elf);
    } catch (const boardsim::ElfError &error) {
        std::fprintf(stderr, "boardsim: %s\n", error.what());
        return 2;
    }

    std::unique_ptr<CoverageRun> coverage;
    if (!options.coverageFile.empty()) {
        coverage = std::make_unique<CoverageRun>();
        try {
            coverage->lines = boardsim::readLineTable(options.elf);
        } catch (const boardsim::CoverageError &error) {
            std::fprintf(stderr, "boardsim: --coverage: %s\n", error.what());
            return 2;
        }
    }

    catchSignals();
    std::unique_ptr<CheckedFile> traceFile;
    std::ostream trace(nullptr);
    if (!options.traceFile.empty()) {
        traceFile = openOutput(options.traceFile);
        if (!traceFile) return 2;
        trace.rdbuf(traceFile.get());
        options.board.trace = &trace;
    }
    const bool onStdout = options.serial.kind == boardsim::SerialTarget::Kind::Stdio;
    const bool realtime = options.realtime.value_or(options.serial.live() || isatty(STDOUT_FILENO) != 0);
    options.board.realtime = realtime;
    options.board.liveInput = options.serial.live();
    std::unique_ptr<boardsim::SerialPort> serial;
    std::unique_ptr<CheckedFile> vcdFile;
    std::ostream vcd(nullptr);
    boardsim::Board *running = nullptr;
    options.board.hostIo = [&serial, &vcd, &vcdFile, &running](double seconds) {
        serial->service(seconds);
        // A recording that cannot be written ends the run, as a trace does.
        if (vcdFile && !vcd && running) running->stopForHostOutput();
    };

    boardsim::Board board(options.board);
    running = &board;
    try {
        board.load(image);
    } catch (const boardsim::LoadError &error) {
        std::fprintf(stderr, "boardsim: %s: %s\n", options.elf.c_str(), error.what());
        return 2;
    }
    // Only now that the image is accepted: a refused one leaves the files as they were.
    if (coverage) {
        coverage->file = openOutput(options.coverageFile);
        if (!coverage->file) return 2;
        board.setCoverage(&coverage->ran);
    }
    std::unique_ptr<boardsim::VcdWriter> vcdWriter;
    std::unique_ptr<boardsim::SignalTrace> signalTrace;
    if (!options.vcdFile.empty()) {
        vcdFile = openOutput(options.vcdFile);
        if (!vcdFile) return 2;
        vcd.rdbuf(vcdFile.get());
        vcdWriter = std::make_unique<boardsim::VcdWriter>(vcd);
        signalTrace = std::make_unique<boardsim::SignalTrace>(*vcdWriter, options.vcdSignals);
        board.setSignalTrace(signalTrace.get());
    }
    try {
        serial = boardsim::SerialPort::open(options.serial, options.serialLink);
    } catch (const boardsim::SerialError &error) {
        std::fprintf(stderr, "boardsim: %s\n", error.what());
        return 2;
    }
    if (!serial->error().empty()) {
        std::fprintf(stderr, "%s\n", serial->error().c_str());
        return boardsim::kExitHostOutput;
    }
    std::unique_ptr<boardsim::ControlPort> control;
    if (options.controlPort && options.gdb.empty()) {
        try {
            control = std::make_unique<boardsim::ControlPort>(board, *options.controlPort);
        } catch (const std::runtime_error &error) {
            std::fprintf(stderr, "boardsim: %s\n", error.what());
            return 2;
        }
        std::fprintf(stderr, "boardsim: control port on 127.0.0.1:%u\n", control->port());
    }
    bool atLineStart = true;
    board.setSerialSink([&serial, &atLineStart](uint8_t byte) {
        serial->send(byte);
        atLineStart = byte == '\n';
    });
    // A run that stops mid-line leaves a terminal's cursor there: finish the
    // line on stderr, never in the serial stream, so what follows starts on
    // a line of its own. Also where stderr and the serial output are one file.
    const auto finishLine = [onStdout, &atLineStart] {
        if (onStdout && !atLineStart && (isatty(STDOUT_FILENO) || sameFile(stdout, stderr))) {
            std::fputc('\n', stderr);
        }
    };
    serial->onFailure([&board] { board.stopForHostOutput(); });
    if (!options.gdb.empty()) {
        // The board holds at reset until the debugger resumes it: no --serial-wait needed.
        const int code = runUnderDebugger(options, image, *serial, atLineStart, finishLine, coverage.get());
        if (!serial->error().empty()) {
            std::fprintf(stderr, "%s\n", serial->error().c_str());
            return boardsim::kExitHostOutput;
        }
        return code;
    }
    serial->setReceiver([&board](uint8_t byte) { return receiveOnUart0(board, byte); });

    g_board = &board;
    boardsim::RunResult result{boardsim::StopReason::Interrupted, 0, ""};
    if (!options.serialWait || serial->waitForClient([] { return g_interrupted != 0; })) {
        result = board.run();
    }
    restoreSignals();
    g_board = nullptr;

    serial->finish();
    finishLine();
    if (traceFile && !traceFile->close()) {
        result.exitCode = boardsim::kExitHostOutput;
        result.diagnosis = "boardsim: " + options.traceFile +
                           ": trace write failed: " + std::strerror(traceFile->error()) + "\n";
    }
    if (vcdFile && !vcdFile->close()) {
        result.exitCode = boardsim::kExitHostOutput;
        result.diagnosis = "boardsim: " + options.vcdFile +
                           ": signal recording write failed: " + std::strerror(vcdFile->error()) + "\n";
    }
    if (coverage) {
        const std::string failed = writeCoverage(*coverage, options.coverageFile);
        if (!failed.empty()) {
            result.exitCode = boardsim::kExitHostOutput;
            result.diagnosis = failed;
        }
    }
    if (!serial->error().empty()) {
        result.exitCode = boardsim::kExitHostOutput;
        result.diagnosis = serial->error() + "\n";
    }
    if (!result.diagnosis.empty()) std::fputs(result.diagnosis.c_str(), stderr);
    if (options.stats) {
        printStats(board.stats());
        printSerialStats(*serial);
    }
    // The stats and the diagnosis go to stderr: a failed write there fails the run.
    if (std::fflush(stderr) != 0 || std::ferror(stderr)) return boardsim::kExitHostOutput;
    return result.exitCode;
}

}  // namespace

int main(int argc, char **argv) {
    try {
        boardsim::CommandLine options;
        if (auto code = boardsim::parseCommandLine(argc, argv, options)) return *code;
        return run(options);
    } catch (const std::bad_alloc &) {
        std::fputs("boardsim: out of memory\n", stderr);
        return 2;
    } catch (const std::exception &error) {
        // The CPU engine's own failures (it cannot allocate its memory).
        std::fprintf(stderr, "boardsim: %s\n", error.what());
        return 2;
    }
}
