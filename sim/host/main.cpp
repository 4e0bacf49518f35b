// boardsim: runs a firmware image on the simulated board.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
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
#include "host/tcp_listener.h"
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

// What --coverage and --vcd record of the run, and their files.
struct Recordings {
    std::unique_ptr<CoverageRun> coverage;
    std::unique_ptr<CheckedFile> vcdFile;
    std::ostream vcd{nullptr};
    std::unique_ptr<boardsim::VcdWriter> vcdWriter;
    std::unique_ptr<boardsim::SignalTrace> signalTrace;
};

// Reads the image's line table for --coverage; false after one line on stderr.
bool readCoverageTable(const boardsim::CommandLine &options, Recordings &recordings) {
    if (options.coverageFile.empty()) return true;
    recordings.coverage = std::make_unique<CoverageRun>();
    try {
        recordings.coverage->lines = boardsim::readLineTable(options.elf);
    } catch (const boardsim::CoverageError &error) {
        std::fprintf(stderr, "boardsim: --coverage: %s\n", error.what());
        return false;
    }
    return true;
}

// Opens the files of --coverage and --vcd (once the image is accepted, so a
// refused one leaves them as they were) and hands the board what records.
bool openRecordings(const boardsim::CommandLine &options, boardsim::Board &board, Recordings &recordings) {
    if (recordings.coverage) {
        recordings.coverage->file = openOutput(options.coverageFile);
        if (!recordings.coverage->file) return false;
        board.setCoverage(&recordings.coverage->ran);
    }
    if (!options.vcdFile.empty()) {
        recordings.vcdFile = openOutput(options.vcdFile);
        if (!recordings.vcdFile) return false;
        recordings.vcd.rdbuf(recordings.vcdFile.get());
        recordings.vcdWriter = std::make_unique<boardsim::VcdWriter>(recordings.vcd);
        recordings.signalTrace = std::make_unique<boardsim::SignalTrace>(*recordings.vcdWriter, options.vcdSignals);
        board.setSignalTrace(recordings.signalTrace.get());
    }
    return true;
}

// Closes the recordings' files; a failure makes the run's result exit 5.
void closeRecordings(const boardsim::CommandLine &options, Recordings &recordings, boardsim::RunResult &result) {
    if (recordings.vcdFile && !recordings.vcdFile->close()) {
        result.exitCode = boardsim::kExitHostOutput;
        result.diagnosis = "boardsim: " + options.vcdFile +
                           ": signal recording write failed: " + std::strerror(recordings.vcdFile->error()) + "\n";
    }
    if (recordings.coverage) {
        const std::string failed = writeCoverage(*recordings.coverage, options.coverageFile);
        if (!failed.empty()) {
            result.exitCode = boardsim::kExitHostOutput;
            result.diagnosis = failed;
        }
    }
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
    const auto count = [](uint64_t n) { return static_cast<unsigned long long>(n); };
    std::fprintf(stderr, "  serial output       %llu bytes written to %s\n", count(counts.written),
                 serial.where().c_str());
    if (!serial.interactive()) return;
    std::fprintf(stderr, "  serial clients      %llu; lost %llu bytes with no client; %llu received\n",
                 count(counts.clients), count(counts.unattached), count(counts.received));
    std::fprintf(stderr, "  serial held         %llu times, %.3f s in all (the board waited for a full client)\n",
                 count(counts.holds), counts.heldSeconds);
    std::fprintf(stderr,
                 "  serial dropped      %llu lines, %llu bytes (whole lines, %llu times a client took nothing "
                 "for %.0f s); %llu bytes cut\n",
                 count(counts.droppedLines), count(counts.dropped), count(counts.stalls),
                 boardsim::SerialPort::kStallSeconds, count(counts.cut));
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

// How long the serial port may wait at the end for its client to read what
// is left: briefly after a stop signal, so the process ends promptly.
double drainSeconds() {
    return g_interrupted ? boardsim::SerialPort::kDrainSeconds : boardsim::SerialPort::kDrainLimit;
}

// A run that stops mid-line leaves a terminal's cursor there: finish the
// line on stderr, never in the serial stream, so what follows starts on a
// line of its own. Also where stderr and the serial output are one file.
void finishLine(const boardsim::CommandLine &options, bool atLineStart) {
    const bool onStdout = options.serial.kind == boardsim::SerialTarget::Kind::Stdio;
    if (onStdout && !atLineStart && (isatty(STDOUT_FILENO) || sameFile(stdout, stderr))) std::fputc('\n', stderr);
}

// A server on an address other machines reach was asked for explicitly
// (--serial-public, --control-public): say what that exposes.
void warnIfPublic(const std::string &where, bool loopback, const char *server, const char *exposed) {
    if (loopback) return;
    std::fprintf(stderr,
                 "boardsim: warning: %s listens on %s, which other machines can reach: anyone there can %s, "
                 "with no password\n",
                 server, where.c_str(), exposed);
}

// The control port of --control; null when none is asked for or it cannot
// listen (then `code` is 2).
std::unique_ptr<boardsim::ControlPort> openControl(const boardsim::CommandLine &options, boardsim::Board &board,
                                                   int &code) {
    if (!options.controlPort) return nullptr;
    std::unique_ptr<boardsim::ControlPort> control;
    try {
        control = std::make_unique<boardsim::ControlPort>(board, *options.controlPort, options.controlHost);
    } catch (const std::runtime_error &error) {
        std::fprintf(stderr, "boardsim: %s\n", error.what());
        code = 2;
        return nullptr;
    }
    const std::string where = options.controlHost + ":" + std::to_string(control->port());
    std::fprintf(stderr, "boardsim: control port on %s\n", where.c_str());
    warnIfPublic(where, boardsim::ListenAddress{options.controlHost, 0}.loopback(), "the control port",
                 "change the board's inputs");
    return control;
}

// The board under a debugger: built afresh for every reset, which the
// control port follows. `atLineStart` follows UART0's output.
int runUnderDebugger(const boardsim::CommandLine &options, const boardsim::ElfImage &image,
                     boardsim::SerialPort &serial, bool &atLineStart, CoverageRun *coverage) {
    std::unique_ptr<boardsim::GdbServer> server;
    const boardsim::GdbAddress address = boardsim::parseGdbAddress(options.gdb);
    try {
        server = std::make_unique<boardsim::GdbServer>(address);
    } catch (const std::exception &error) {
        std::fprintf(stderr, "boardsim: --gdb %s\n", error.what());
        return 2;
    }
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
    int code = 0;
    control = openControl(options, target.board(), code);
    if (code) return code;
    std::fprintf(stderr, "boardsim: gdb server on %s:%u, the core holds at reset until gdb resumes it\n",
                 server->host().c_str(), server->port());
    if (!address.loopback()) {
        std::fprintf(stderr,
                     "boardsim: warning: the gdb server listens where other machines reach it: "
                     "anyone who connects can read and change the board's memory and run it\n");
    }
    serial.onFailure([&target] { target.board().stopForHostOutput(); });
    serial.setReceiver([&target](uint8_t byte) { return receiveOnUart0(target.board(), byte); });
    code = server->serve(target, [] { return g_interrupted != 0; });
    control.reset();  // its thread posts to the board: gone before the board
    restoreSignals();
    serial.finish(drainSeconds());
    finishLine(options, atLineStart);  // an end through the debugger (kill, a dropped run) too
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

// The trace file of --trace, written through a buffer that keeps its first
// failure.
struct Trace {
    std::unique_ptr<CheckedFile> file;
    std::ostream stream{nullptr};
};

// Opens --trace's file and points the board's options at it; false (with
// the reason on stderr) when it cannot be opened.
bool openTrace(boardsim::CommandLine &options, Trace &trace) {
    if (options.traceFile.empty()) return true;
    trace.file = openOutput(options.traceFile);
    if (!trace.file) return false;
    trace.stream.rdbuf(trace.file.get());
    options.board.trace = &trace.stream;
    return true;
}

// UART0's other end, opened once the image is accepted (a refused one
// leaves an output file as it was). Null with the exit code in `code`.
std::unique_ptr<boardsim::SerialPort> openSerial(const boardsim::CommandLine &options, int &code) {
    std::unique_ptr<boardsim::SerialPort> serial;
    try {
        serial = boardsim::SerialPort::open(options.serial, options.serialLink);
    } catch (const boardsim::SerialError &error) {
        std::fprintf(stderr, "boardsim: %s\n", error.what());
        code = 2;
        return nullptr;
    }
    if (!serial->error().empty()) {
        std::fprintf(stderr, "%s\n", serial->error().c_str());
        code = boardsim::kExitHostOutput;
        return nullptr;
    }
    if (options.serial.kind == boardsim::SerialTarget::Kind::Tcp) {
        warnIfPublic(serial->where(), boardsim::ListenAddress{options.serial.host, 0}.loopback(), "UART0",
                     "read UART0 and type into it");
    }
    return serial;
}

// The run itself, from --serial-wait to its end; the control port answers
// at once from then on.
boardsim::RunResult runBoard(const boardsim::CommandLine &options, boardsim::Board &board,
                             boardsim::SerialPort &serial, boardsim::ControlPort *control) {
    g_board = &board;
    // A stop signal that came between catchSignals() and here found no
    // board to stop: it still ends the run, before it begins.
    if (g_interrupted) board.requestStop();
    boardsim::RunResult result{boardsim::StopReason::Interrupted, 0, ""};
    // While the board holds at reset for a client, the control port's
    // commands still reach it (an input set now holds from time 0).
    const auto stopOrServe = [&board] {
        board.runPosted();
        return g_interrupted != 0;
    };
    if (!options.serialWait || serial.waitForClient(stopOrServe)) {
        result = board.run();
    }
    if (control) control->runEnded();
    restoreSignals();
    g_board = nullptr;
    return result;
}

// Everything after the run: the serial port's last bytes, the line a run
// that stopped mid-line leaves open, failures of the outputs, the
// diagnosis and the stats. The exit code.
int endRun(const boardsim::CommandLine &options, boardsim::RunResult result, const boardsim::Board &board,
           boardsim::SerialPort &serial, Trace &trace, Recordings &recordings, bool atLineStart) {
    serial.finish(drainSeconds());
    finishLine(options, atLineStart);
    if (trace.file && !trace.file->close()) {
        result.exitCode = boardsim::kExitHostOutput;
        result.diagnosis = "boardsim: " + options.traceFile + ": trace write failed: " +
                           std::strerror(trace.file->error()) + "\n";
    }
    closeRecordings(options, recordings, result);
    if (!serial.error().empty()) {
        result.exitCode = boardsim::kExitHostOutput;
        result.diagnosis = serial.error() + "\n";
    }
    if (!result.diagnosis.empty()) std::fputs(result.diagnosis.c_str(), stderr);
    if (options.stats) {
        printStats(board.stats());
        printSerialStats(serial);
    }
    // The stats and the diagnosis go to stderr: a failed write there fails the run.
    if (std::fflush(stderr) != 0 || std::ferror(stderr)) return boardsim::kExitHostOutput;
    return result.exitCode;
}

int run(boardsim::CommandLine &options) {
    boardsim::ElfImage image;
    try {
        image = boardsim::readElf(options.elf);
    } catch (const boardsim::ElfError &error) {
        std::fprintf(stderr, "boardsim: %s\n", error.what());
        return 2;
    }
    Recordings recordings;
    if (!readCoverageTable(options, recordings)) return 2;
    catchSignals();
    Trace trace;
    if (!openTrace(options, trace)) return 2;
    options.board.realtime = options.realtime.value_or(options.serial.live() || isatty(STDOUT_FILENO) != 0);
    options.board.liveInput = options.serial.live();
    std::unique_ptr<boardsim::SerialPort> serial;
    boardsim::Board *running = nullptr;
    options.board.hostIo = [&serial, &recordings, &running](double seconds) {
        const bool ready = serial->service(seconds);
        // A recording that cannot be written ends the run, as a trace does.
        if (recordings.vcdFile && !recordings.vcd && running) running->stopForHostOutput();
        return ready;
    };

    boardsim::Board board(options.board);
    running = &board;
    try {
        board.load(image);
    } catch (const boardsim::LoadError &error) {
        std::fprintf(stderr, "boardsim: %s: %s\n", options.elf.c_str(), error.what());
        return 2;
    }
    if (!openRecordings(options, board, recordings)) return 2;
    int code = 0;
    serial = openSerial(options, code);
    if (!serial) return code;
    // Under a debugger the control port follows the board a reset builds.
    std::unique_ptr<boardsim::ControlPort> control;
    if (options.gdb.empty()) control = openControl(options, board, code);
    if (code) return code;
    bool atLineStart = true;
    board.setSerialSink([&serial, &atLineStart](uint8_t byte) {
        serial->send(byte);
        atLineStart = byte == '\n';
    });
    serial->onFailure([&board] { board.stopForHostOutput(); });
    if (!options.gdb.empty()) {
        // The board holds at reset until the debugger resumes it: no --serial-wait needed.
        code = runUnderDebugger(options, image, *serial, atLineStart, recordings.coverage.get());
        if (!serial->error().empty()) {
            std::fprintf(stderr, "%s\n", serial->error().c_str());
            return boardsim::kExitHostOutput;
        }
        return code;
    }
    serial->setReceiver([&board](uint8_t byte) { return receiveOnUart0(board, byte); });
    const boardsim::RunResult result = runBoard(options, board, *serial, control.get());
    return endRun(options, result, board, *serial, trace, recordings, atLineStart);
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
