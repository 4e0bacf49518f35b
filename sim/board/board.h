// The simulated board: wires the core, the memory map, the registry's
// blocks (chip/peripherals.cpp), the ROM operations, the clock and the
// analog inputs together, with the run loop, its stop conditions and the
// statistics. The hang watch, the block cache and UART0's line are units of
// their own. This is also the library API of the simulator.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "board/analog.h"
#include "board/block_cache.h"
#include "board/faults.h"
#include "board/hang_watch.h"
#include "board/startup_stores.h"
#include "board/text_watch.h"
#include "board/uart_line.h"
#include "chip/clock.h"
#include "board/exception_unit.h"
#include "chip/devices/dwt.h"
#include "chip/devices/sysctl.h"
#include "chip/memory_map.h"
#include "chip/peripherals.h"
#include "chip/rom.h"
#include "chip/uart_frame.h"
#include "core/cpu.h"
#include "core/elf_file.h"

namespace boardsim {

class CodeCoverage;
class Gpio;
class SignalTrace;

struct BoardOptions {
    std::array<std::string, 2> ain;  // source specs for AIN0/AIN1; empty: 0 V
    // Sources already built from `ain` (the command line reads a CSV file
    // only once); an unset one is built from its text.
    std::array<std::shared_ptr<const AnalogSource>, 2> sources;
    Picos duration = 0;              // simulated; 0: no limit
    uint64_t lines = 0;              // stop after this many lines on UART0; 0: no limit
    std::vector<std::string> expect; // texts UART0 must send, in this order
    std::vector<std::string> failOn; // texts that fail the run when UART0 sends one
    Picos timeout = 0;               // simulated time allowed for `expect`; 0: none
    uint64_t readyDelayCycles = SysCtl::kDefaultReadyDelayCycles;
    std::set<std::string> absent;    // registry rows the chip lacks (peripheralNames())
    Picos hangTimeout = kPicosPerSecond;
    double noiseLsb = 0;
    uint64_t seed = 1;
    bool adcStall = false;           // conversions never finish
    bool realtime = false;           // sleep so simulated time tracks wall time
    std::ostream *trace = nullptr;   // one line per ROM operation and per register access
    bool traceRom = true;            // ROM operations in the trace
    bool traceRegisters = true;      // the firmware's own register accesses in the trace
    uint32_t terminalBaud = 115200;  // the rate of whatever reads UART0's wire
    FrameFormat terminalFrame;       // and its frame format (default 8N1)
    std::function<void(const std::string &)> warn;  // default: stderr
    // Services the host's I/O (the serial port), waiting up to the given
    // seconds for it: after every chunk with 0, and instead of sleeping
    // while the run is paced. False when the host cannot take more output
    // now (a serial client's buffer is full): the board then holds its
    // time, as a UART with flow control would, calling it again (and
    // running posted tasks) until it answers true or the run is stopped;
    // pacing does not count the time held.
    std::function<bool(double seconds)> hostIo;
    // UART0's receive side is fed by a client (a pty, a TCP port) that may
    // send at any time: a core asleep with UART0's interrupt line enabled
    // and nothing else to wake it waits for it instead of ending the run.
    bool liveInput = false;
    // Boards of the same non-zero affinity run on the CPU engine the last of
    // them used, where it is idle (Cpu::Cpu): a program that builds many
    // boards for different images keeps each kind's translated code. The
    // board's behaviour does not depend on it.
    uint64_t engineAffinity = 0;
};

// The names --absent accepts.
const std::set<std::string> &peripheralNames();

enum class StopReason {
    Duration,
    Lines,
    Interrupted,
    Fault,
    Hang,
    UnsupportedRom,
    Parked,
    Expected,    // every --expect text has appeared
    FailedOn,    // a --fail-on text appeared
    Timeout,     // --timeout reached
    Silent,      // --lines cannot be met: nothing leaves UART0
    HostOutput,  // the trace could not be written, or the serial sink gave up
};

// Exit codes of a run (the command's own: 2 for bad input).
constexpr int kExitOk = 0;
constexpr int kExitFailedOn = 1;
constexpr int kExitFirmware = 3;
constexpr int kExitUnmet = 4;
constexpr int kExitHostOutput = 5;

struct RunResult {
    StopReason reason = StopReason::Duration;
    int exitCode = 0;
    std::string diagnosis;  // empty for a normal end
};

struct Stats {
    Picos simulated = 0;
    double wallSeconds = 0;
    uint64_t instructions = 0;  // firmware instructions; ROM operations excluded
    std::map<std::string, uint64_t> romCalls;
    uint64_t romCallTotal = 0;
    // By UART, in the registry's order (Board::uart's index).
    std::vector<uint64_t> uartChars;
    std::vector<uint64_t> uartLost;  // frames sent while the TX pin was not routed
    uint64_t uart0Received = 0;          // characters that entered UART0's receive FIFO
    uint64_t uart0ReceiveLost = 0;       // receiver off, pin not routed, or overrun
    Picos txFifoWait = 0;       // time UARTCharPut spent waiting for room
    uint32_t stackHighWater = 0;  // deepest stack use seen, bytes
    Picos asleep = 0;           // simulated time the core slept in wfi, wfe or on exit
    uint64_t lines = 0;         // lines that left UART0
    double uart0Baud = 0;       // as its divisors are programmed
    unsigned uart0FrameBits = 0;
    // Characters the terminal read with an error (TerminalReceiver::Errors).
    uint64_t terminalFramingErrors = 0;
    uint64_t terminalParityErrors = 0;
    uint64_t terminalBreaks = 0;
};

class Board : private RomHost {
public:
    explicit Board(BoardOptions options);  // throws AnalogError for a bad source
    ~Board() override;

    // Paints SRAM, places the image and resets the core. Throws LoadError.
    void load(const ElfImage &image);
    // After load, before the first run: flash holds `flash` instead (what a
    // debugger programmed), and the core resets from its vectors. The
    // image's symbols no longer describe the code: diagnoses give addresses.
    void loadFlash(std::span<const uint8_t> flash);
    RunResult run();
    Stats stats() const;

    // Where UART0's bytes leave the board: each byte as the terminal at the
    // end of UART0's line reads it (UartLine), in order. In boardsim the
    // receiving end is the serial port, SerialPort::send (host/serial.h),
    // wired in host/main.cpp; tests and benchmarks collect the bytes.
    using SerialSink = std::function<void(uint8_t byte)>;
    void setSerialSink(SerialSink sink) { serialSink_ = std::move(sink); }
    // Runs `callback` whenever execution reaches `address` (the start of a
    // block, such as a function entry).
    void onReach(uint32_t address, std::function<void()> callback);
    // Ends the run at the next block; safe from a signal handler.
    void requestStop() { request_.store(kStopInterrupt, std::memory_order_relaxed); }
    // Ends the run at the next block with StopReason::HostOutput (exit 5):
    // for a sink whose writes fail.
    void stopForHostOutput() { request_.store(kStopHostOutput, std::memory_order_relaxed); }
    // From any thread: runs `task` on the board's thread between chunks of
    // the run and while it paces, so at a known simulated time.
    void post(std::function<void()> task);
    // Board thread only: runs the tasks posted so far. The run does this
    // between chunks; a caller that holds the board before its run (at
    // reset, waiting for a serial client) may do it too.
    void runPosted();
    // Board thread only: `source` drives the channel from now on, its time 0
    // being now (a sine set now starts at its midpoint now).
    // `spec` is the source's text, for analogSourceNow.
    void replaceAnalog(unsigned channel, std::unique_ptr<AnalogSource> source, std::string spec = "");
    // Board thread only: the text of the channel's source (as given on the
    // command line or to replaceAnalog; "0V" for none) and its level now.
    std::pair<std::string, double> analogSourceNow(unsigned channel) const;
    // Board thread only: the tasks posted so far, now (while no run calls
    // them: a debugger holds the core).
    void runPostedTasks() { runPosted(); }
    // Before the first run: the inputs follow the sources `from` has now,
    // each from its own time 0 at this board's start (a debugger's reset
    // keeps what the control port set).
    void takeSourcesOf(const Board &from);

    // Driving the board from a debugger: one bounded chunk of the run, or
    // one instruction with `step`, ending early at a breakpoint or
    // watchpoint (see cpu().debugStop()). The run's result once it has
    // ended, and from then on. Simulated time stands still between calls.
    std::optional<RunResult> runSlice(bool step);
    // The first fault the firmware raised, if any.
    const std::optional<Fault> &firstFault() const { return firstFault_; }
    void setTrace(std::ostream *trace) { options_.trace = trace; }
    std::ostream *trace() const { return options_.trace; }

    Cpu &cpu() { return cpu_; }
    Clock &clock() { return clock_; }
    const Scb &scb() const { return exceptions_.scb(); }
    ExceptionUnit &exceptions() { return exceptions_; }
    Dwt &dwt() { return dwt_; }
    // The UARTs in the registry's order (uart0 first).
    const Uart &uart(unsigned index) const { return *uarts_[index]; }
    Uart &uart(unsigned index) { return *uarts_[index]; }
    size_t uartCount() const { return uarts_.size(); }

    // What the block path has to look at before it charges a block (see
    // sim/README.md, "The block path"): while none is set, a block the cache
    // knows costs one test of this word and the budget's compares. A duty
    // is set when its cause appears and cleared when it has gone.
    enum Duty : uint32_t {
        kDutyEnded = 1u << 0,  // the run has its result
        kDutyReach = 1u << 1,  // onReach callbacks to look up
    };
    void setDuty(Duty duty) { duties_ |= duty; }
    void clearDuty(Duty duty) { duties_ &= ~static_cast<uint32_t>(duty); }
    // --- History (board/history.h): snapshots and exact positions --------
    //
    // How far the run has come, one step per firmware instruction, per
    // ROM operation and per interrupt taken. Exact at every stop however the run
    // was sliced: a stop inside a block has charged the whole block, or the
    // part of it before a split (its time as that end, as without the
    // stop), and the instructions after the stop are not counted until they
    // run.
    uint64_t position() const { return stats_.instructions + stats_.romCallTotal + exceptionSteps_ - unrun_; }
    struct Snapshot;
    // The whole state: core, memory, every device, time, the board's own.
    // Memory pages equal to `previous`'s are shared with it.
    std::shared_ptr<const Snapshot> save(const Snapshot *previous);
    void restore(const Snapshot &snapshot);
    // Runs end before a block that would pass `limit`, and limitReached()
    // says so; the block at passOnce() may pass it (it holds a stop inside).
    void setPositionLimit(std::optional<uint64_t> limit) {
        limit_ = limit;
        limitReached_ = false;
    }
    bool limitReached() const { return limitReached_; }
    void passOnce(uint32_t address) { passOnce_ = address; }
    // Replaying recorded history: nothing leaves for the host (UART0's
    // bytes, warnings, the trace) and no host input or posted task is
    // taken; the run is not paced.
    void setReplaying(bool on);
    bool replaying() const { return replaying_; }
    // Outside inputs so far (bytes queued on UART0's receive line, posted
    // tasks run): a history snapshots the board when this changes.
    uint64_t inputCount() const { return uarts_[0]->receiveQueued() + postedRun_; }
    // The run's start (the start-up check armed), before the first slice.
    void begin();
    // Recordings of a run, from host/main.cpp. Unset, nothing is recorded
    // and nothing costs more. Every block the core runs goes to `coverage`
    // (several boards may share one record).
    void setCoverage(CodeCoverage *coverage);
    // The board's signals go to `trace` from reset on; set before run().
    void setSignalTrace(SignalTrace *trace);

    static constexpr uint64_t kChunkInstructions = 200000;
    static constexpr Picos kChunkTime = 10000 * kPicosPerMicrosecond;  // 10 ms

private:
    // An analog input's pin, from the registry's rows.
    struct AnalogInput {
        const Gpio *port = nullptr;  // nullptr: no input on this board
        unsigned pin = 0;
    };
    // A conversion of a channel with no input or whose pin is not analog:
    // warned once (out of line: every conversion of the product samples).
    void notAnalog(unsigned channel, const AnalogInput &input);

    // RomHost
    bool waitUntil(Picos when, WaitKind kind, const RomCall &call, const char *what) override;
    bool polled(const RomCall &call, uint32_t answer, Picos changesAt) override;
    void busFault(const RomCall &call, uint32_t address, bool write) override;
    void unsupported(const RomCall &call, const std::string &what) override;
    bool storeWord(uint32_t address, uint32_t value) override;
    // The diagnoses of a stub with no operation, of a wait that cannot end
    // and of a query that answers 0 for ever, out of line: the calls that
    // do not need them stay small.
    void notProvided(const RomCall &call);
    void romWaitsForever(const RomCall &call, const char *what);
    void pollsForever(const RomCall &call, Picos since, Picos changesAt);

    void resetCore();
    void onBlock(uint32_t address, uint32_t size);
    void onBlockDuties(uint32_t address, uint32_t size);
    // How much of a block runs now: `runs` of its instructions, then the
    // core stops at `at` (odd when the block runs whole).
    struct Split {
        uint64_t runs;
        uint32_t at;
    };
    // Of the `total` instructions of the block at `address`: the `free`
    // ones a stop inside it charged before, if any; else those that start
    // before the moment the exception unit asked to be looked at (an
    // interrupt may become pending then, and is taken before the first
    // instruction that starts at or after it). Never inside an IT block.
    Split runnable(uint32_t address, uint64_t total, uint64_t free) const;
    // The engine's block hook, with and without the coverage record.
    static void blockHook(void *self, uint32_t address, uint32_t size);
    static void coveredBlockHook(void *self, uint32_t address, uint32_t size);
    // IPSR changed (exception entry or return): the signal trace hears it.
    void exceptionChanged();
    // The core stopped inside the last block: the coverage record keeps
    // only what ran of it.
    void coverStop(const Verdict &verdict);
    // A breakpoint or watchpoint stopped the core inside the block counted
    // last: the record keeps only what ran of it.
    void coverDebugStop();
    void onRomStub(uint32_t address);
    bool onCheck(uint32_t address);
    void onParked(uint32_t address);
    void onCoreConfig();
    void handleStop(const CpuStop &stop);
    void deliver(Fault fault, uint32_t returnAddress);
    // What an exception entry or return left: its cost, a lock-up.
    void afterException(const ExceptionUnit::Outcome &outcome);
    void sleep(bool wfe, uint32_t address, uint32_t resumeAt);
    // SYSRESETREQ: the chip and the core as a reset leaves them; time and
    // SRAM go on.
    void systemReset();
    void finish(StopReason reason, int exitCode, std::string diagnosis = "");
    void onUart0Frame(const Uart::Frame &frame);  // from UART0's transmit pin
    void onUart0Byte(uint8_t byte);               // as the terminal reads it
    void watchUart0(uint8_t byte);                // --expect and --fail-on's part of it
    void traceAccess(const Device &device, uint32_t offset, bool write, uint32_t value);
    uint32_t sample(unsigned channel, Picos when);
    std::string callSite(uint32_t returnAddress) const;
    std::string where(uint32_t address) const { return codeAddress(address, &image_); }
    void pace();
    bool stopRequested();
    void startRun();
    void runChunk(bool step = false);
    void endRun();
    void checkSilence();
    void serviceHost(double seconds);

    BoardOptions options_;
    Clock clock_;
    Cpu cpu_;
    MemoryMap memory_;
    SysCtl sysctl_;
    Peripherals peripherals_;
    std::vector<AnalogInput> analogInputs_;  // by channel
    std::vector<Uart *> uarts_;              // every UART row's model, in order
    ExceptionUnit exceptions_;
    Dwt dwt_;
    Rom rom_;
    UartLine uart0Line_;  // UART0's transmit pin to the terminal

    std::array<std::shared_ptr<const AnalogSource>, 2> sources_;
    std::array<std::string, 2> sourceSpecs_;
    Noise noise_;
    std::set<unsigned> warnedChannels_;

    ElfImage image_;
    uint32_t initialSp_ = 0;
    StartupStores startupStores_;  // what the start-up wrote, checked at main
    uint32_t mainAddress_ = 0;
    bool mainEntered_ = false;
    uint32_t mainReturn_ = 0;  // where main was called from
    bool mainReturned_ = false;

    BlockCache blocks_;
    std::unordered_map<uint32_t, std::function<void()>> reach_;
    CoreState core_;                         // the last block, the event register, the checks' config
    std::optional<Verdict> checkVerdict_;    // why the last instruction check refused

    SerialSink serialSink_;
    static constexpr int kStopInterrupt = 1;
    static constexpr int kStopHostOutput = 2;
    std::atomic<int> request_{0};
    TextWatch watch_;
    Picos lastUart0At_ = 0;  // when the last character left UART0
    double wallStart_ = 0;
    double hostHeld_ = 0;  // wall seconds held for the host, which pacing leaves out
    std::mutex postedMutex_;
    std::vector<std::function<void()>> posted_;
    std::optional<RunResult> result_;
    std::optional<Fault> pendingFault_;
    uint32_t pendingFaultReturn_ = 0;
    Picos deadline_ = kNever;
    StopReason deadlineReason_ = StopReason::Duration;
    uint64_t budget_ = 0;
    Picos chunkLimit_ = 0;  // the end of this chunk of the run
    Picos chunkEnd_ = 0;    // that, or the exception unit's attention time if earlier
    // A block that ends before this (chunkEnd_, just past the deadline) is
    // inside both: the block path's one time compare.
    Picos fastLimit_ = 0;
    void setChunkEnd(Picos attention) {
        chunkEnd_ = std::min(chunkLimit_, attention);
        fastLimit_ = std::min(chunkEnd_, addTime(deadline_, 1));
    }
    uint32_t duties_ = 0;  // Duty bits
    // The block address main's tracking waits for: main's entry, then the
    // address it returns to; odd (no block) once it has returned.
    uint32_t watchedAddress_ = 0;
    bool stepping_ = false;  // one instruction: charge one, not the block
    // A debugger's stop between the instructions of a block (a breakpoint,
    // a watchpoint) leaves the rest of it charged but not run: the block
    // that starts there is charged that many fewer (unrun_ at unrunAt_).
    bool adjustCharge_ = false;  // stepping_, or unrun_ to take
    uint32_t unrunAt_ = 0;
    uint64_t unrun_ = 0;
    uint64_t taken_ = 0;  // of unrun_, by the block being charged at takenAt_
    Picos takenAt_ = 0;
    uint64_t adjustedCharge(uint32_t address, uint64_t instructions);
    void keepUnrun(uint32_t address);
    void noteUnrun(bool step);
    std::optional<double> sliceEnd_;  // wall time the last debugger slice ended
    bool ended_ = false;
    bool debugged_ = false;        // driven by a debugger (runSlice)
    bool resetRequested_ = false;  // SYSRESETREQ written during the run
    std::optional<Fault> firstFault_;

    HangWatch hangWatch_;

    // History.
    std::optional<uint64_t> limit_;
    bool limitReached_ = false;
    uint32_t passOnce_ = 1;  // odd: no block
    bool replaying_ = false;
    uint64_t postedRun_ = 0;
    uint64_t exceptionSteps_ = 0;  // interrupts taken, in position()
    // The members a snapshot copies as they are, each beside its field:
    // visit(s.field, b.member_) for every pair, one list for save and
    // restore (what is no plain copy stays in those two).
    template <typename SnapshotT, typename BoardT, typename Visit>
    static void eachCopied(SnapshotT &s, BoardT &b, Visit visit);

    Stats stats_;
    std::vector<uint64_t> romCalls_;  // by index in Rom::operations()
    const RomOperation *operations_ = Rom::operations().data();  // index 0 of romCalls_
    bool codeStored_ = false;  // a ROM operation stored over such code
    CodeCoverage *coverage_ = nullptr;
    SignalTrace *signals_ = nullptr;
    // The block the coverage record counted last in this run of the core
    // (address, bytes); cleared after each run.
    std::pair<uint32_t, uint32_t> coveredLast_{0, 0};
};

// Everything a board is at one position. Memory in 1 KiB pages, shared
// between snapshots where equal.
struct Board::Snapshot {
    static constexpr uint32_t kPageBytes = 1024;
    using Page = std::array<uint8_t, kPageBytes>;
    uint64_t position = 0;
    std::vector<uint8_t> core;                        // Cpu::saveContext
    std::vector<std::shared_ptr<const Page>> flash;   // kFlashSize / kPageBytes
    std::vector<std::shared_ptr<const Page>> sram;    // kSramSize / kPageBytes
    std::vector<uint8_t> devices;                     // Device::keepSnapshot, in map order
    std::vector<bool> clocks;                         // MemoryMap::clocks
    Clock clock;
    CoreState coreState;
    std::array<std::shared_ptr<const AnalogSource>, 2> sources;
    std::array<std::string, 2> sourceSpecs;
    Noise noise{0, 0};
    std::optional<UartLine> uart0Line;
    StartupStores startupStores;
    bool mainEntered = false;
    uint32_t mainReturn = 0;
    bool mainReturned = false;
    TextWatch watch;
    Picos lastUart0At = 0;
    std::optional<RunResult> result;
    std::optional<Fault> pendingFault;
    ExceptionUnit::Saved exceptions;
    bool resetRequested = false;
    uint32_t pendingFaultReturn = 0;
    bool ended = false;
    std::optional<Fault> firstFault;
    std::optional<HangWatch> hangWatch;
    Stats stats;
    std::vector<uint64_t> romCalls;
    bool codeStored = false;
    uint64_t exceptionSteps = 0;
    struct Unrun {
        bool adjust = false;
        uint32_t at = 0;
        uint64_t count = 0;
        uint64_t taken = 0;
        Picos takenAt = 0;
    } unrun;  // what a stop inside a block has charged and not yet run
    // Bytes this snapshot holds that `previous` did not lend it.
    size_t ownBytes = 0;
};

}  // namespace boardsim
