// boardsim: runs a firmware image on the simulated board.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>

#include "board.h"
#include "control.h"
#include "elf_file.h"
#include "loader.h"
#include "options.h"
#include "serial.h"

namespace {

boardsim::Board *g_board = nullptr;
// volatile sig_atomic_t is the type a signal handler may portably write while the main program
// reads it.
volatile std::sig_atomic_t g_interrupted = 0;

// Serves both phases of a run: the flag ends the wait for a serial client, and the stop request
// ends a board that is running.
extern "C" void onInterrupt(int) {
    g_interrupted = 1;
    if (g_board) g_board->requestStop();
}

// Exit code of a run whose output could not be written.
constexpr int kHostOutputFailed = 5;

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
    std::fprintf(stderr, "  characters sent     uart0 %llu, uart1 %llu, uart2 %llu\n",
                 static_cast<unsigned long long>(stats.uartChars[0]),
                 static_cast<unsigned long long>(stats.uartChars[1]),
                 static_cast<unsigned long long>(stats.uartChars[2]));
    std::fprintf(stderr, "  lines on uart0      %llu\n", static_cast<unsigned long long>(stats.lines));
    // The figures below divide by the simulated time, so a run that simulated nothing leaves them
    // out.
    if (simulated > 0) {
        // Dividing by 2.0 keeps half passes: 5 lines in 2 simulated seconds print as 1.25.
        std::fprintf(stderr, "  passes per second   %.2f (a pass is two lines)\n",
                     stats.lines / 2.0 / simulated);
        if (stats.uart0Baud > 0) {
            // Characters the line could carry each second: 115200 baud with 10 bits per character
            // gives 11520, so 5760 characters sent in one second print as 50 %.
            const double capacity = stats.uart0Baud / stats.uart0FrameBits;
            std::fprintf(stderr,
                         "  line utilisation    %.2f %% of %.1f chars/s (%.1f baud, %u bits per "
                         "character)\n",
                         100.0 * stats.uartChars[0] / simulated / capacity, capacity,
                         stats.uart0Baud, stats.uart0FrameBits);
        }
        // Time not spent waiting for the FIFO counts as busy: 0.25 s of waiting in 1 s simulated
        // prints as 75 %.
        std::fprintf(stderr, "  CPU busy            %.2f %% (the rest waits for room in the TX FIFO)\n",
                     100.0 * (1.0 - toSeconds(stats.txFifoWait) / simulated));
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
    // Client figures mean nothing for stdout or a file, which have no clients.
    if (!serial.interactive()) return;
    std::fprintf(stderr,
                 "  serial clients      %llu; lost %llu bytes with no client, %llu to a slow one; "
                 "%llu received\n",
                 static_cast<unsigned long long>(counts.clients),
                 static_cast<unsigned long long>(counts.unattached),
                 static_cast<unsigned long long>(counts.overflow),
                 static_cast<unsigned long long>(counts.received));
}

}  // namespace

int main(int argc, char **argv) {
    boardsim::CommandLine options;
    // A returned code means the process ends here with it; otherwise options is filled in and the
    // run goes on.
    if (auto code = boardsim::parseCommandLine(argc, argv, options)) return *code;

    boardsim::ElfImage image;
    try {
        image = boardsim::readElf(options.elf);
    } catch (const boardsim::ElfError &error) {
        std::fprintf(stderr, "boardsim: %s\n", error.what());
        return 2;
    }

    // Declared ahead of the board, which gets a pointer to it through its options, so the stream
    // is destroyed after the board.
    std::ofstream trace;
    if (!options.traceFile.empty()) {
        trace.open(options.traceFile);
        if (!trace) {
            std::fprintf(stderr, "boardsim: %s: cannot open for writing\n", options.traceFile.c_str());
            return 2;
        }
        options.board.trace = &trace;
    }
    // An explicit choice wins. Otherwise the run is paced when someone may be watching: on a pty
    // or TCP port, or when stdout is a terminal.
    const bool realtime = options.realtime.value_or(options.serial.live() || isatty(STDOUT_FILENO) != 0);
    options.board.realtime = realtime;
    std::unique_ptr<boardsim::SerialPort> serial;
    // The port does not exist yet, so the lambda captures the pointer by reference and finds the
    // port once it is opened below. It must not be called before then.
    options.board.hostIo = [&serial](double seconds) { serial->service(seconds); };

    boardsim::Board board(options.board);
    try {
        board.load(image);
    } catch (const boardsim::LoadError &error) {
        std::fprintf(stderr, "boardsim: %s: %s\n", options.elf.c_str(), error.what());
        return 2;
    }
    // Only now that the image is accepted: a refused one leaves the file as it was.
    std::signal(SIGPIPE, SIG_IGN);  // a reader that went away is a failed write, reported
    try {
        serial = boardsim::SerialPort::open(options.serial, options.serialLink);
    } catch (const boardsim::SerialError &error) {
        std::fprintf(stderr, "boardsim: %s\n", error.what());
        return 2;
    }
    // A port can be returned with a write failure already recorded; the run then ends before the
    // board starts.
    if (!serial->error().empty()) {
        std::fprintf(stderr, "%s\n", serial->error().c_str());
        return kHostOutputFailed;
    }
    // Declared after the board it refers to, so it is destroyed first on every way out of main.
    std::unique_ptr<boardsim::ControlPort> control;
    if (options.controlPort) {
        try {
            control = std::make_unique<boardsim::ControlPort>(board, *options.controlPort);
        } catch (const std::runtime_error &error) {
            std::fprintf(stderr, "boardsim: %s\n", error.what());
            return 2;
        }
        std::fprintf(stderr, "boardsim: control port on 127.0.0.1:%u\n", control->port());
    }
    // From here each byte the board passes to its serial sink goes to the port, which buffers it
    // or writes it out.
    board.setSerialSink([&serial](uint8_t byte) { serial->send(byte); });
    // A failed write only asks the board to stop. Control then returns from run() in the normal
    // way, and the error is reported at the end.
    serial->onFailure([&board] { board.requestStop(); });

    // Set before the handler is installed, so an interrupt during the run always finds the board
    // to stop.
    g_board = &board;
    std::signal(SIGINT, onInterrupt);
    // This initial value stands as the result when the wait for a client is interrupted and the
    // board never runs.
    boardsim::RunResult result{boardsim::StopReason::Interrupted, 0, ""};
    if (!options.serialWait || serial->waitForClient([] { return g_interrupted != 0; })) {
        result = board.run();
    }
    // The default action returns before the pointer is cleared, so the handler no longer runs from
    // here on. Another Ctrl-C while output is being finished ends the process at once.
    std::signal(SIGINT, SIG_DFL);
    g_board = nullptr;

    serial->finish();
    if (!result.diagnosis.empty()) std::fputs(result.diagnosis.c_str(), stderr);
    if (options.stats) {
        printStats(board.stats());
        printSerialStats(*serial);
    }
    // Checked last, because finishing can also fail to write. Lost output outranks the exit code
    // of the run itself, so a script does not take incomplete output for a good result.
    if (!serial->error().empty()) {
        std::fprintf(stderr, "%s\n", serial->error().c_str());
        return kHostOutputFailed;
    }
    return result.exitCode;
}
