/*
 * Runs a target image on a simulated board, either directly to a time limit or behind a debugger
 * server. A Session gathers its callbacks first, and run() creates the board, hands them over and
 * blocks until the end; the board then stays, so counters and memory can be read during the run
 * and after it. A DebuggerSession instead serves its board from a second thread, which its
 * destructor stops and joins.
 */
#include "session.h"

#include <atomic>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "board/board.h"
#include "host/gdb_server.h"

namespace bench {

// The image is held by reference and must outlive the session. The board is null until run(),
// which is how the other methods tell whether a run has begun.
struct Session::Impl {
    const boardsim::ElfImage &image;
    RunInputs inputs;
    std::vector<std::pair<uint32_t, std::function<void()>>> reach;
    std::function<void(uint8_t)> sink;
    std::unique_ptr<boardsim::Board> board;
    bool stopped = false;
};

Session::Session(const boardsim::ElfImage &image, const RunInputs &inputs)
    : impl_(std::make_unique<Impl>(Impl{image, inputs, {}, {}, nullptr, false})) {}

Session::~Session() = default;

// Only recorded here; run() passes the list to the board once, before it starts, so later
// additions have no effect on that run.
void Session::atAddress(uint32_t address, std::function<void()> callback) {
    impl_->reach.emplace_back(address, std::move(callback));
}

void Session::onSerial(std::function<void(uint8_t)> sink) {
    impl_->sink = std::move(sink);
}

void Session::run(double seconds) {
    // The board is kept after a run, so this also refuses a second run once the first has
    // finished.
    if (impl_->board) {
        throw std::logic_error("a session runs once");
    }
    boardsim::BoardOptions options;
    options.ain = {impl_->inputs.ain0, impl_->inputs.ain1};
    options.duration = static_cast<boardsim::Picos>(seconds * boardsim::kPicosPerSecond);
    options.realtime = false;
    // Stored in the session before running, because callbacks reach it through stop(), counters(),
    // readWord() and argument().
    impl_->board = std::make_unique<boardsim::Board>(options);
    boardsim::Board &board = *impl_->board;
    board.load(impl_->image);
    for (auto &[address, callback] : impl_->reach) {
        board.onReach(address, callback);
    }
    if (impl_->sink) {
        board.setSerialSink(impl_->sink);
    }
    const boardsim::RunResult result = board.run();
    // An interruption counts as a normal end only if stop() asked for it; every other reason
    // throws with the diagnosis.
    const bool normalEnd = result.reason == boardsim::StopReason::Duration ||
                           (result.reason == boardsim::StopReason::Interrupted && impl_->stopped);
    if (!normalEnd) {
        throw std::runtime_error("the simulated run ended early (exit code " +
                                 std::to_string(result.exitCode) + "): " + result.diagnosis);
    }
}

// Needs the board, so call it from a callback during run(). The flag is what lets run() accept the
// interruption.
void Session::stop() {
    impl_->stopped = true;
    impl_->board->requestStop();
}

// Before run() all counters are zero. Callable from a callback too, so two readings can be
// subtracted to measure a window.
RunCounters Session::counters() const {
    if (!impl_->board) {
        return {};
    }
    const boardsim::Stats stats = impl_->board->stats();
    RunCounters counters;
    counters.simulatedSeconds = boardsim::toSeconds(stats.simulated);
    counters.firmwareInstructions = stats.instructions;
    counters.romCalls = stats.romCallTotal;
    counters.uart0Chars = stats.uartChars[0];
    counters.txWaitSeconds = boardsim::toSeconds(stats.txFifoWait);
    counters.asleepSeconds = boardsim::toSeconds(stats.asleep);
    counters.stackHighWaterBytes = stats.stackHighWater;
    // Bits per second over bits per frame: 115200 baud with 10-bit frames allows 11520 characters
    // a second. A frame size of zero gives 0 instead of a division by zero.
    counters.uart0CharsPerSecondAllowed =
        stats.uart0FrameBits == 0 ? 0 : stats.uart0Baud / stats.uart0FrameBits;
    return counters;
}

// Throws both when no run has begun and when the read fails; the message gives the address in
// decimal.
uint32_t Session::readWord(uint32_t address) const {
    uint32_t word = 0;
    if (!impl_->board || !impl_->board->cpu().readWord(address, word)) {
        throw std::runtime_error("cannot read guest memory at " + std::to_string(address));
    }
    return word;
}

// Meaningful at a function's first instruction, before its code reuses r0 to r3. Needs a board, so
// call it from a callback.
uint32_t Session::argument(unsigned index) const {
    static constexpr boardsim::Reg kArguments[] = {boardsim::Reg::R0, boardsim::Reg::R1,
                                                   boardsim::Reg::R2, boardsim::Reg::R3};
    if (index >= 4) {
        throw std::out_of_range("only r0..r3 carry arguments");
    }
    return impl_->board->cpu().reg(kArguments[index]);
}

uint32_t functionAddress(const boardsim::ElfImage &image, const std::string &name) {
    const boardsim::ElfSymbol *symbol = image.findSymbol(name);
    if (symbol == nullptr || !symbol->isFunction) {
        throw std::runtime_error("image has no function " + name);
    }
    // Thumb function symbols carry bit 0 set; clearing it gives the instruction's own address,
    // 0x1235 becoming 0x1234.
    return symbol->value & ~1u;
}

// Members are built in declaration order: diagnostics precedes target, whose constructor receives
// it, and the thread comes last. The board factory copies the inputs but refers to the image,
// which must outlive this object.
struct DebuggerSession::Impl {
    Impl(const boardsim::ElfImage &image, const RunInputs &inputs)
        : target(
              [&image, inputs] {
                  boardsim::BoardOptions options;
                  options.ain = {inputs.ain0, inputs.ain1};
                  options.realtime = false;
                  auto board = std::make_unique<boardsim::Board>(options);
                  board->load(image);
                  return board;
              },
              diagnostics, nullptr),
          server(boardsim::GdbAddress{}) {}

    std::ostringstream diagnostics;
    boardsim::BoardTarget target;
    boardsim::GdbServer server;
    // Atomic because the destructor sets it while the server thread polls it.
    std::atomic<bool> stop{false};
    std::thread thread;
};

DebuggerSession::DebuggerSession(const boardsim::ElfImage &image, const RunInputs &inputs)
    : impl_(std::make_unique<Impl>(image, inputs)) {
    // The thread starts only once Impl is complete, and refers to the heap object itself, whose
    // address stays fixed.
    Impl &impl = *impl_;
    impl.thread = std::thread([&impl] {
        impl.server.serve(impl.target, [&impl] { return impl.stop.load(); });
    });
}

// The flag must be set before the join, since serve() is given it as its stop condition. The join
// keeps target and server alive until the thread has left them.
DebuggerSession::~DebuggerSession() {
    impl_->stop = true;
    impl_->thread.join();
}

uint16_t DebuggerSession::port() const { return impl_->server.port(); }

}  // namespace bench
