#include "board/board.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <thread>
#include <type_traits>
#include <utility>

#include "board/coverage.h"
#include "board/grammar.h"
#include "board/loader.h"
#include "board/signal_trace.h"
#include "chip/devices/adc.h"
#include "chip/devices/gpio.h"
#include "core/bytes.h"

namespace boardsim {

namespace {

std::string seconds3(Picos picos) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.3f s", toSeconds(picos));
    return buffer;
}

double wallNow() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// The temperature sensor reads as a die at 25 °C.
constexpr uint32_t kTemperatureCounts = 2027;

// A source started later than reset: its time 0 is `start`.
class Delayed : public AnalogSource {
public:
    Delayed(std::shared_ptr<const AnalogSource> source, double start) : source_(std::move(source)), start_(start) {}
    double volts(double seconds) const override { return source_->volts(seconds - start_); }
    const std::shared_ptr<const AnalogSource> &source() const { return source_; }

private:
    std::shared_ptr<const AnalogSource> source_;
    double start_;
};

}  // namespace

const std::set<std::string> &peripheralNames() { return Peripherals::names(); }

Board::Board(BoardOptions options)
    : options_(std::move(options)),
      cpu_(options_.engineAffinity),
      memory_(cpu_, [this](const std::string &text) { options_.warn(text); }),
      sysctl_(clock_),
      peripherals_(DeviceContext{clock_, [this](unsigned channel, Picos when) {
                                     return sample(channel, when);
                                 }},
                   options_.absent),
      exceptions_(cpu_, clock_, peripherals_),  // NOLINT(bugprone-throw-keyword-missing): a member
      dwt_(clock_),
      rom_(clock_, memory_, sysctl_, peripherals_, *this),
      uart0Line_(
          options_.terminalBaud, [this](uint8_t byte) { onUart0Byte(byte); },
          [this](const std::string &text) { options_.warn(text); }, options_.terminalFrame),
      noise_(options_.seed, options_.noiseLsb),
      blocks_(cpu_),
      watch_(options_.expect, options_.failOn),
      hangWatch_(options_.hangTimeout),
      romCalls_(Rom::operations().size()) {
    if (!options_.warn) {
        options_.warn = [](const std::string &text) {
            std::cerr << "boardsim: warning: " << text << '\n';
        };
    }
    // A replay repeats the warnings the run gave: they are not given again.
    options_.warn = [this, warn = std::move(options_.warn)](const std::string &text) {
        if (!replaying_) warn(text);
    };
    for (unsigned i = 0; i < 2; ++i) {
        sources_[i] = options_.sources[i];
        if (!sources_[i] && !options_.ain[i].empty()) sources_[i] = parseAnalogSource(options_.ain[i]);
        sourceSpecs_[i] = options_.ain[i].empty() ? "0V" : options_.ain[i];
    }
    const auto warn = [this](const std::string &text) { options_.warn(text); };
    sysctl_.setWarn(warn);
    dwt_.setWarn(warn);
    for (const Peripherals::Block &block : peripherals_.blocks()) block.device->setWarn(warn);
    // The wiring the registry's rows give: every UART row's model in row
    // order, and the analog inputs' pins.
    for (const Peripherals::Block &block : peripherals_.blocks()) {
        const PeripheralRow &row = *block.row;
        if (row.family == Family::Uart) uarts_.push_back(&static_cast<Uart &>(*block.device));
        for (const AnalogPin &pin : row.analogPins) {
            if (pin.channel >= analogInputs_.size()) analogInputs_.resize(pin.channel + 1);
            analogInputs_[pin.channel] = {&peripherals_.model<Gpio>(pin.port), pin.pin};
        }
    }
    stats_.uartChars.resize(uarts_.size());
    stats_.uartLost.resize(uarts_.size());
    // UART0's frames go down its line to the terminal; the others' are
    // counted.
    uarts_.at(0)->setSink([this](const Uart::Frame &frame) { onUart0Frame(frame); });
    uarts_.at(0)->setSenderFormat(options_.terminalFrame);  // the terminal sends as it reads
    for (size_t i = 1; i < uarts_.size(); ++i) {
        uarts_[i]->setSink([this, i](const Uart::Frame &) { ++stats_.uartChars[i]; });
    }
    peripherals_.model<Adc>("adc0").setStalled(options_.adcStall);
    sysctl_.setReadyDelayCycles(options_.readyDelayCycles);

    memory_.addFixed(sysctl_);
    memory_.addFixed(exceptions_.scs());
    for (Device *model : {static_cast<Device *>(&exceptions_.scb()), static_cast<Device *>(&exceptions_.scs().nvic()),
                          static_cast<Device *>(&exceptions_.scs().sysTick())}) {
        model->setWarn(warn);
    }
    // Mapped on first use: every other access's region look-up in the
    // engine grows with the regions mapped (1.3 M host instructions a
    // simulated second of the product for this one).
    memory_.addFixed(dwt_, true);
    exceptions_.scb().setTraceListener([this](bool on) { dwt_.setTraceEnabled(on); });
    peripherals_.attach(sysctl_, memory_);
    memory_.mapBitBandAliases();
    sysctl_.setGateListener([this](uint32_t family, uint32_t instance, bool on) {
        memory_.setClock(family, instance, on);
    });
    // A bit-band store over SRAM code that has run drops its blocks; the
    // core leaves the block it is in at its end, so the code is decoded
    // again (an instruction barrier after such a store is the guest's to
    // make, as the architecture asks).
    memory_.setSramStored([this](uint32_t address) {
        if (blocks_.stored(address)) cpu_.stop();
    });
    // The interrupt lines are sampled after each access to their block, and
    // SysTick after each access to the SCS.
    memory_.watch(exceptions_.scs());
    for (const Peripherals::Block &block : peripherals_.blocks()) {
        if (block.device->interruptOutputs() > 0) memory_.watch(*block.device);
    }
    memory_.setAccessListener([this](const Device &device) { exceptions_.accessed(device); });
    exceptions_.setAttentionListener([this](Picos at) { setChunkEnd(at); });
    core_.config = exceptions_.scb().config();
    exceptions_.scb().setConfigListener([this] { onCoreConfig(); });
    exceptions_.scb().setResetListener([this] {
        resetRequested_ = true;
        cpu_.stop();
    });
    cpu_.setCheckHook(
        [](void *self, uint32_t address) { return static_cast<Board *>(self)->onCheck(address); },
        this);
    if (options_.trace && options_.traceRegisters) {
        memory_.setAccessTrace([this](const Device &device, uint32_t offset, bool write, uint32_t value) {
            traceAccess(device, offset, write, value);
        });
    }
    rom_.install(cpu_);
    cpu_.setBlockHook(&Board::blockHook, this);
}

void Board::blockHook(void *self, uint32_t address, uint32_t size) {
    static_cast<Board *>(self)->onBlock(address, size);
}

void Board::coveredBlockHook(void *self, uint32_t address, uint32_t size) {
    Board &board = *static_cast<Board *>(self);
    const uint64_t before = board.stats_.instructions;
    board.onBlock(address, size);
    // Only a block that runs counts, not one put off to the next chunk or
    // stopped before it (each of those stops the core); a single step runs
    // the block's first instruction. The rest of a block a debugger stopped
    // in costs nothing when it resumes (its time was charged before), but
    // runs.
    const bool resumed = !board.cpu_.stopping() && board.core_.lastBlock == address;
    if (board.stats_.instructions == before && !resumed) return;
    // A block split for an interrupt ran up to its split.
    uint32_t ran = board.core_.lastBlock == address ? board.core_.lastBlockSize : size;
    if (board.stepping_) {
        std::array<uint8_t, 2> first{};
        board.cpu_.readMemory(address, first);
        ran = isThumb32(halfwordAt(first.data())) ? 4 : 2;
    }
    board.coverage_->ran(address, ran);
    board.coveredLast_ = {address, ran};
}

void Board::setCoverage(CodeCoverage *coverage) {
    coverage_ = coverage;
    cpu_.setBlockHook(coverage ? &Board::coveredBlockHook : &Board::blockHook, this);
}

void Board::setSignalTrace(SignalTrace *trace) {
    signals_ = trace;
    if (!trace) return;
    // UART0's frames go to the trace as well as down the line; the ports
    // and the RX line tell it their changes.
    uarts_.at(0)->setSink([this](const Uart::Frame &frame) {
        signals_->transmitted(frame);
        onUart0Frame(frame);
    });
    uarts_.at(0)->setReceiveSink([this](const Uart::LineFrame &frame) { signals_->received(frame); });
    Gpio &portA = peripherals_.model<Gpio>("gpioa");
    Gpio &portE = peripherals_.model<Gpio>("gpioe");
    for (Gpio *port : {&portA, &portE}) {
        port->setWriteListener([this, port] { signals_->portWritten(clock_.now(), *port); });
    }
    trace->start(
        [this](unsigned channel, Picos when) {
            return sources_.at(channel) ? sources_[channel]->volts(toSeconds(when)) : 0.0;
        },
        portA, portE);
}

void Board::coverStop(const Verdict &verdict) {
    // Resumed after a hint: what follows runs as a block of its own. A
    // fault: the faulting instruction was reached, what follows was not.
    uint32_t end = verdict.resumeAt;
    if (verdict.action != Verdict::Action::Resume) {
        std::array<uint8_t, 2> first{};
        if (!cpu_.readMemory(verdict.fault.pc, first)) return;
        end = verdict.fault.pc + (isThumb32(halfwordAt(first.data())) ? 4 : 2);
    }
    coverage_->stoppedAt(core_.lastBlock, core_.lastBlockSize, end);
}

void Board::coverDebugStop() {
    // The instruction at pc has not run: it runs when the core is resumed.
    // Only a stop inside the block counted last, not at the start of one
    // not yet counted.
    const Cpu::DebugStop::Kind kind = cpu_.debugStop().kind;
    if ((kind == Cpu::DebugStop::Kind::Breakpoint || kind == Cpu::DebugStop::Kind::Watchpoint) &&
        cpu_.blockAddress() == coveredLast_.first) {
        coverage_->stoppedAt(coveredLast_.first, coveredLast_.second, cpu_.reg(Reg::PC));
    }
    coveredLast_ = {0, 0};
}

void Board::exceptionChanged() {
    if (signals_) signals_->exception(clock_.now(), exceptions_.model().current());
}

Board::~Board() = default;

void Board::load(const ElfImage &image) {
    static const std::vector<uint8_t> paint = [] {
        std::vector<uint8_t> bytes(kSramSize);
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(kSramPaint >> (8 * (i % 4)));
        return bytes;
    }();
    // SRAM as the image leaves it, in one write: code the image puts there
    // keeps what the engine translated from it on an earlier board.
    // Kept for the next load, with the places the segments took, which
    // alone need the paint again (copying all of it cost more than the rest
    // of a load of the board fuzzer's images).
    static thread_local std::vector<uint8_t> sram = paint;
    static thread_local std::vector<std::pair<uint32_t, uint32_t>> placed;  // offset, size
    for (const auto &[offset, size] : placed) std::copy_n(paint.begin() + offset, size, sram.begin() + offset);
    placed.clear();
    for (const ElfSegment &segment : image.segments) {
        const auto size = static_cast<uint32_t>(segment.bytes.size());
        if (MemoryMap::inSram(segment.address, size)) {
            std::copy(segment.bytes.begin(), segment.bytes.end(), sram.begin() + (segment.address - kSramBase));
            placed.emplace_back(segment.address - kSramBase, size);
        }
    }
    cpu_.writeMemory(kSramBase, sram);
    loadImage(cpu_, image);
    image_ = image;
    if (const ElfSymbol *symbol = image_.findSymbol("main")) mainAddress_ = symbol->value & ~1u;
    watchedAddress_ = mainAddress_;
    resetCore();
}

void Board::loadFlash(std::span<const uint8_t> flash) {
    cpu_.writeMemory(kFlashBase, flash.first(std::min<size_t>(flash.size(), kFlashSize)));
    // The image's symbols and segments describe other code now: diagnoses
    // name addresses alone, and the checks that read the image are off.
    image_ = ElfImage{};
    mainAddress_ = 0;
    result_.reset();
    resetCore();
}

void Board::resetCore() {
    // Reset as the core does it: SP from vector 0, PC from vector 1.
    uint32_t sp = 0;
    uint32_t pc = 0;
    cpu_.readWord(0, sp);
    cpu_.readWord(4, pc);
    initialSp_ = sp;
    cpu_.setReg(Reg::MSP, sp);
    cpu_.setReg(Reg::SP, sp);
    cpu_.setReg(Reg::PC, pc & ~1u);
    cpu_.setReg(Reg::XPSR, kXpsrThumb);  // flags clear, Thumb state
    if (!(pc & 1)) {
        finish(StopReason::Fault, 3,
               "boardsim: the reset vector " + hex32(pc) +
                   " lacks the Thumb bit: the core faults on its first instruction\n");
    }
}

void Board::onReach(uint32_t address, std::function<void()> callback) {
    reach_[address & ~1u] = std::move(callback);
    setDuty(kDutyReach);
}

void Board::finish(StopReason reason, int exitCode, std::string diagnosis) {
    if (!result_) result_ = RunResult{reason, exitCode, std::move(diagnosis)};
    setDuty(kDutyEnded);
    cpu_.stop();
}

void Board::onCoreConfig() {
    // What needs checking changed: every block is decoded again.
    core_.config = exceptions_.scb().config();
    cpu_.clearChecks();
    blocks_.clear();
}

bool Board::onCheck(uint32_t address) {
    checkVerdict_ = judgeInstruction(cpu_, address, core_, &image_);
    if (checkVerdict_ && checkVerdict_->action == Verdict::Action::PreserveFp) [[unlikely]] {
        // The first floating-point instruction since entry stacks the state
        // lazy preservation reserved room for, then is judged as any other.
        const uint32_t fpcar = exceptions_.model().fpcar();
        if (const auto failed = exceptions_.model().preserveFpState()) {
            Verdict refused;
            refused.action = Verdict::Action::Deliver;
            refused.resumeAt = address;
            refused.fault.raised = Exception::BusFault;
            refused.fault.pc = address;
            refused.fault.cfsr = fsr::kLsperr;
            refused.fault.cause = "lazy floating-point preservation at FPCAR " + hex32(fpcar) + ": " +
                                  hex32(*failed) + " is outside SRAM";
            exceptions_.scb().lazyStateChanged();
            checkVerdict_ = std::move(refused);
            return false;
        }
        exceptions_.scb().lazyStateChanged();
        checkVerdict_ = judgeInstruction(cpu_, address, core_, &image_);
    }
    return !checkVerdict_;
}

void Board::onBlock(uint32_t address, uint32_t size) {
    // The path of nearly every block: one the cache knows, in the budget and
    // before the chunk's end and the deadline, with no duty and nothing
    // watched at its address. Everything else takes onBlockDuties, which
    // checks it all again.
    // A single step, a block partly run before (adjustCharge_) and a run to
    // a position of the history (limit_) are charged in onBlockDuties.
    const bool free = (duties_ | request_.load(std::memory_order_relaxed)) == 0 && !adjustCharge_ &&
                      !limit_ && !cpu_.stopping();
    const BlockCache::Block *block = blocks_.known(address, size);
    if (block && free && !block->selfLoop && address != watchedAddress_) {
        const uint64_t instructions = block->instructions;
        if (instructions <= budget_ && clock_.advanceCyclesBefore(instructions, fastLimit_)) {
            budget_ -= instructions;
            stats_.instructions += instructions;
            core_.lastBlock = address;
            core_.lastBlockSize = size;
            return;
        }
    } else if (free && Rom::isStub(address) && kRomCallCycles <= budget_ &&
               clock_.now() + clock_.cyclesToPicos(kRomCallCycles) < fastLimit_) {
        // A ROM stub in the budget and before the limits: its operation.
        budget_ -= kRomCallCycles;
        onRomStub(address);
        return;
    }
    onBlockDuties(address, size);
}

Board::Split Board::runnable(uint32_t address, uint64_t total, uint64_t free) const {
    // The rest of a block a stop split runs on as the whole block would:
    // what it charged, then the block that starts there.
    uint64_t before = free;
    if (!free) {
        // The next time a line or SysTick may change (not "at once" for
        // something pending that the masks hold back: serviced at the
        // block's start, it waits for a register write).
        const Picos change = exceptions_.changeAt();
        if (change <= clock_.now()) return {total, 1};
        before = clock_.cyclesStartingBefore(change, total);
    }
    if (before >= total) return {total, 1};
    // Not between the instructions of an IT block: the core resumes at an
    // instruction outside one.
    uint32_t at = address;
    unsigned itLeft = 0;
    uint64_t ran = 0;
    for (; ran < total && (ran < before || itLeft > 0); ++ran) {
        std::array<uint8_t, 2> bytes{};
        cpu_.readMemory(at, bytes);
        const uint16_t first = halfwordAt(bytes.data());
        if (itLeft > 0) {
            --itLeft;
        } else {
            itLeft = itBlockLength(first);
        }
        at += isThumb32(first) ? 4 : 2;
    }
    return ran < total ? Split{ran, at} : Split{total, 1};
}

void Board::onBlockDuties(uint32_t address, uint32_t size) {
    // The limits hold on every path, a ROM stub's included: a guest can
    // return into a stub for ever.
    if (result_ || stopRequested()) {
        cpu_.stop();
        return;
    }
    const bool stub = Rom::isStub(address);
    const BlockCache::Block *block = stub ? nullptr : &blocks_.at(address, size, core_.config);
    if (cpu_.stopping()) return;  // a new check: the block runs after its translation
    // A single step runs one instruction of the block: it costs one. Of a
    // block, the instructions that start before the moment the exception
    // unit asked to be looked at run now (see runnable); the ones a stop
    // inside it charged before are free.
    const bool whole = stub || stepping_;
    const uint64_t total = whole ? 1 : block->instructions;
    uint64_t free = 0;
    Split split{total, 1};
    // Only a block a stop split, or a board with something enabled (its
    // next change is not never), looks further.
    if (!whole && (adjustCharge_ || exceptions_.changeAt() != kNever)) {
        if (adjustCharge_ && unrun_ && address == unrunAt_) free = std::min(unrun_, total);
        if (free || exceptions_.changeAt() > clock_.now()) split = runnable(address, total, free);
    }
    // How far this block takes the position.
    if (limit_ && address != passOnce_ && position() + split.runs > *limit_) {
        limitReached_ = true;
        cpu_.stop();  // this block runs first in the next run
        return;
    }
    uint64_t instructions = stub             ? kRomCallCycles
                            : adjustCharge_ ? adjustedCharge(address, split.runs)
                                            : split.runs;
    if (addTime(clock_.now(), clock_.cyclesToPicos(instructions)) > deadline_) {
        keepUnrun(address);
        clock_.advanceTo(deadline_);
        finish(deadlineReason_, kExitOk);
        return;
    }
    // chunkEnd_ is also the moment the exception unit asks to be looked at
    // (an enabled line or SysTick may change, something is pending), so a
    // board with no interrupt pays nothing more than the chunk's compare.
    if (budget_ < instructions || clock_.now() >= chunkEnd_) {
        if (budget_ < instructions || clock_.now() >= chunkLimit_) {
            keepUnrun(address);  // end of the chunk: this block runs first in the next one
            cpu_.stop();
            return;
        }
        // The rest of a block a stop split runs on as the whole block would.
        if (!free) {
            if (exceptions_.service()) {
                keepUnrun(address);
                cpu_.stop();  // an exception to take before this block: entered between runs
                return;
            }
            // Nothing to take: the unit says when to look again, which may
            // fall inside this block (fewer instructions, never more).
            if (!whole && exceptions_.changeAt() != kNever) {
                split = runnable(address, total, 0);
                instructions = split.runs;
            }
        }
    }
    if (split.runs < total && cpu_.split() != split.at) {
        // The block runs to the split, translated again with it: the core
        // stops before it now and the run goes on from it (runChunk).
        keepUnrun(address);
        cpu_.splitAt(split.at);
        cpu_.stop();
        return;
    }
    if (stub) {
        budget_ -= instructions;
        onRomStub(address);
        return;
    }
    const BlockCache::Block &info = *block;
    if (address == passOnce_) passOnce_ = 1;
    clock_.advanceCycles(instructions);
    budget_ -= instructions;
    stats_.instructions += instructions;
    core_.lastBlock = address;
    core_.lastBlockSize = split.runs < total ? split.at - address : size;
    if (address == mainAddress_ && !mainEntered_) {
        if (auto stray = startupStores_.check(cpu_)) return finish(StopReason::Fault, kExitFirmware, *stray);
        mainEntered_ = true;
        mainReturn_ = cpu_.reg(Reg::LR) & ~1u;
    } else if (mainEntered_ && address == mainReturn_) {
        mainReturned_ = true;
    }
    watchedAddress_ = !mainEntered_ ? mainAddress_ : mainReturned_ ? 1 : mainReturn_;
    if (!reach_.empty()) {
        auto found = reach_.find(address);
        if (found != reach_.end()) found->second();
    }
    if (info.selfLoop) onParked(address);
}

void Board::onParked(uint32_t address) {
    const uint32_t current = exceptions_.model().current();
    if (const Fault *fault = exceptions_.faultBeingHandled(current)) {
        finish(StopReason::Fault, 3, describeFault(cpu_, *fault, &image_, address));
        return;
    }
    if (current != 0) {
        finish(StopReason::Parked, 3,
               "boardsim: firmware parked in an endless loop at " + where(address) + " in the handler of " +
                   exceptionLabel(current) + "\n");
        return;
    }
    if (mainReturned_) {
        finish(StopReason::Parked, 3,
               "boardsim: main returned: execution parked in the endless loop at " + where(address) +
                   "\n");
        return;
    }
    finish(StopReason::Parked, 3,
           "boardsim: firmware parked in an endless loop at " + where(address) + "\n");
}

std::string Board::callSite(uint32_t returnAddress) const {
    return where(callAddress(cpu_, returnAddress));
}

void Board::onRomStub(uint32_t address) {
    RomCall call;
    call.operation = Rom::operationAt(address, call.family, call.slot);
    call.core = &cpu_;
    cpu_.callArguments(call.args, call.operation ? call.operation->argCount : 4);
    if (!call.operation) {
        notProvided(call);
        return;
    }
    ++romCalls_[static_cast<size_t>(call.operation - operations_)];
    ++stats_.romCallTotal;
    const uint32_t result = rom_.call(call, options_.traceRom && !replaying_ ? options_.trace : nullptr);
    if (result_) return;
    if (pendingFault_) {
        pendingFaultReturn_ = address;
        cpu_.stop();
        return;
    }
    if (call.operation->returnsValue) cpu_.setReg(Reg::R0, result);
    if (codeStored_) {
        // The operation stored over code that has run: the core resumes at
        // the return address once that code's translation is gone.
        codeStored_ = false;
        cpu_.stopAt(call.returnAddress());
    }
}

void Board::notProvided(const RomCall &call) {
    char text[160];
    std::snprintf(text, sizeof text,
                  "boardsim: ROM operation not provided by the simulator: table word 0x%08x, "
                  "slot %u, called from ",
                  Rom::tableWord(call.family), call.slot);
    finish(StopReason::UnsupportedRom, 3, text + callSite(call.returnAddress()) + "\n");
}

bool Board::waitUntil(Picos when, WaitKind kind, const RomCall &call, const char *what) {
    if (when == kNever) {
        romWaitsForever(call, what);
        return false;
    }
    const Picos now = clock_.now();
    const Picos end = std::min(when, deadline_);
    if (end > now) {
        if (kind == WaitKind::TxFifo) stats_.txFifoWait += end - now;
        clock_.advanceTo(end);
    }
    if (end < when) {
        finish(deadlineReason_, kExitOk);
        return false;
    }
    return true;
}

void Board::romWaitsForever(const RomCall &call, const char *what) {
    finish(StopReason::Hang, 3,
           "boardsim: firmware waits forever: " + call.text() + " waits for " + what +
               ", which never comes; called from " + callSite(call.returnAddress()) + "\n");
}

void Board::pollsForever(const RomCall &call, Picos since, Picos changesAt) {
    finish(StopReason::Hang, kExitFirmware,
           "boardsim: firmware waits forever: " + call.text() + " has answered 0 for " +
               seconds3(clock_.now() - since) + ", polled from " + callSite(call.returnAddress()) +
               rom_.hint(call, changesAt) + "\n");
}

bool Board::polled(const RomCall &call, uint32_t answer, Picos changesAt) {
    const HangWatch::Verdict verdict = hangWatch_.polled(
        call, answer, changesAt, clock_.now(), stats_.romCallTotal, stats_.instructions);
    switch (verdict.kind) {
        case HangWatch::Verdict::Kind::Goes: return true;
        case HangWatch::Verdict::Kind::Hang:
            pollsForever(call, verdict.at, changesAt);
            return false;
        case HangWatch::Verdict::Kind::SkipTo: break;
    }
    // Not past the moment an enabled interrupt may become pending.
    const Picos at = std::min(verdict.at, std::max(clock_.now(), exceptions_.attentionAt()));
    if (at > deadline_) {
        clock_.advanceTo(deadline_);
        finish(deadlineReason_, kExitOk);
        return false;
    }
    clock_.advanceTo(at);
    return true;
}

void Board::busFault(const RomCall &call, uint32_t address, bool write) {
    Fault fault;
    fault.raised = Exception::BusFault;
    fault.pc = callAddress(cpu_, call.returnAddress());
    fault.cfsr = fsr::kPreciserr | fsr::kBfarvalid;
    fault.address = address;
    fault.cause = call.text() + ": " +
                  (write ? "store to " : "load from ") + memory_.describe(address);
    pendingFault_ = fault;
}

void Board::traceAccess(const Device &device, uint32_t offset, bool write, uint32_t value) {
    if (!options_.trace || replaying_) return;
    // "0.000012500 write adc0.PC = 0x7"; an undeclared register by its offset.
    std::string name = device.registerName(offset & ~3u);
    char text[96];
    if (name.empty()) {
        std::snprintf(text, sizeof text, "+0x%03x", offset);
        name = text;
    } else {
        name = "." + name;
        if (offset & 3) {
            std::snprintf(text, sizeof text, "+%u", offset & 3);
            name += text;
        }
    }
    std::snprintf(text, sizeof text, "%.9f %s %s%s = 0x%x\n", toSeconds(clock_.now()),
                  write ? "write" : "read", device.name().c_str(), name.c_str(), value);
    *options_.trace << text;
}

void Board::unsupported(const RomCall &call, const std::string &what) {
    finish(StopReason::UnsupportedRom, 3,
           "boardsim: " + call.text() + ": " + what + "; called from " +
               callSite(call.returnAddress()) + "\n");
}

bool Board::storeWord(uint32_t address, uint32_t value) {
    // The core drops the code translated from what the store changes.
    if (!MemoryMap::inSram(address, 4) || !cpu_.writeWord(address, value)) return false;
    // A watchpoint sees the store as the call's (lr holds its return address).
    if (cpu_.watching()) cpu_.hostAccess(address, 4, true, callAddress(cpu_, cpu_.reg(Reg::LR)));
    if (blocks_.stored(address)) codeStored_ = true;
    return true;
}

void Board::notAnalog(unsigned channel, const AnalogInput &input) {
    if (!warnedChannels_.insert(channel).second) return;
    options_.warn(!input.port ? "AIN" + std::to_string(channel) + " has no input on this board"
                              : "AIN" + std::to_string(channel) + " converted while P" + input.port->letter() +
                                    std::to_string(input.pin) + " is not in analog mode");
}

uint32_t Board::sample(unsigned channel, Picos when) {
    if (channel == Adc::kTemperatureChannel) return kTemperatureCounts;
    const AnalogInput input = channel < analogInputs_.size() ? analogInputs_[channel] : AnalogInput{};
    if (!input.port || !input.port->pinIsAnalog(input.pin)) notAnalog(channel, input);
    double volts = 0;
    if (channel < 2 && sources_[channel]) volts = sources_[channel]->volts(toSeconds(when));
    const int32_t counts = static_cast<int32_t>(voltsToCounts(volts)) + noise_.next();
    return static_cast<uint32_t>(std::clamp<int32_t>(counts, 0, kFullScaleCounts));
}

namespace {
bool endedByStream(StopReason reason) {
    return reason == StopReason::Lines || reason == StopReason::Expected || reason == StopReason::FailedOn ||
           reason == StopReason::HostOutput;
}
}  // namespace

void Board::onUart0Frame(const Uart::Frame &frame) {
    // A frame the terminal reads as the byte it carries skips the line's
    // call and its output's indirection: every character of the product.
    if (uart0Line_.passes(frame)) {
        onUart0Byte(frame.byte);
    } else {
        uart0Line_.frame(frame);
    }
}

void Board::onUart0Byte(uint8_t byte) {
    // Once a run has ended, a frame that has left the wire by its end (the
    // models are looked at lazily: a sleeping core's UART is brought up to
    // the end only then) still reaches the terminal, and a stuck firmware's
    // UART goes on draining; but when the serial stream itself ended the run
    // (--lines, --expect, --fail-on, a failed sink), nothing after the
    // character that ended it does.
    if (result_ && result_->exitCode != kExitFirmware && endedByStream(result_->reason)) return;
    ++stats_.uartChars[0];
    lastUart0At_ = clock_.now();
    if (serialSink_ && !replaying_) serialSink_(byte);  // a replay's bytes went out the first time
    if (byte == '\n' && ++stats_.lines == options_.lines) finish(StopReason::Lines, kExitOk);
    if (watch_.active()) watchUart0(byte);  // out of line: the common case watches for nothing
}

void Board::watchUart0(uint8_t byte) {
    switch (watch_.feed(byte)) {
        case TextWatch::Event::None: break;
        case TextWatch::Event::AllExpected: finish(StopReason::Expected, kExitOk); break;
        case TextWatch::Event::Failed:
            finish(StopReason::FailedOn, kExitFailedOn,
                   "boardsim: --fail-on text '" + escapeText(watch_.failedOn()) +
                       "' appeared on UART0 at " + seconds3(clock_.now()) + "\n");
            break;
    }
}

void Board::deliver(Fault fault, uint32_t returnAddress) {
    if (!firstFault_) firstFault_ = fault;
    afterException(exceptions_.takeFault(std::move(fault), returnAddress));
}

void Board::afterException(const ExceptionUnit::Outcome &outcome) {
    // Entry and return take their cycles at the clock the firmware set, which
    // may be slow enough for them to straddle the end of the run: time then
    // stops at the end, as it does for a block.
    const Picos done = addTime(clock_.now(), clock_.cyclesToPicos(outcome.cycles));
    clock_.advanceTo(std::min(done, deadline_));
    if (done > deadline_ && !outcome.lockup) finish(deadlineReason_, kExitOk);
    exceptionChanged();
    // Entry with lazy preservation, or a return that ends it: whether
    // floating-point instructions are checked changed.
    if (core_.config.lazyFp != exceptions_.model().lazyPending()) onCoreConfig();
    if (outcome.fault && !firstFault_) firstFault_ = outcome.fault;
    if (outcome.lockup) {
        finish(StopReason::Fault, kExitFirmware, describeFault(cpu_, *outcome.fault, &image_, std::nullopt));
        return;
    }
    // A breakpoint on the handler's (or the return address's) first
    // instruction stops there.
    cpu_.arrivedAt(cpu_.reg(Reg::PC));
}

void Board::sleep(bool wfe, uint32_t address, uint32_t resumeAt) {
    // Nothing enabled may yet wake a core a debugger drives (it can pend
    // one) or one whose UART0 line is enabled with a client that may send.
    constexpr uint32_t kUart0Line = 5;
    const bool idle = debugged_ || (options_.liveInput && exceptions_.lineEnabled(kUart0Line));
    // Under a debugger a long sleep is looked at on a fixed grid of time,
    // not at the end of whatever slice it fell in: where the slices end (a
    // breakpoint, a step) leaves the run the same, so the history replays
    // it exactly.
    const Picos grid = (clock_.now() / kChunkTime + 1) * kChunkTime;
    const Picos until = std::min(debugged_ ? grid : chunkLimit_, deadline_);
    switch (exceptions_.sleep(wfe, address, resumeAt, until, idle, stats_.asleep)) {
        case ExceptionUnit::Sleep::Woken:
            break;
        case ExceptionUnit::Sleep::Later:
            // Still asleep: the next chunk sleeps on from the instruction.
            cpu_.setReg(Reg::PC, address);
            if (clock_.now() >= deadline_) finish(deadlineReason_, kExitOk);
            break;
        case ExceptionUnit::Sleep::Never:
            cpu_.setReg(Reg::PC, address);
            finish(StopReason::Hang, kExitFirmware,
                   waitsForever(wfe ? "wfe" : "wfi", address,
                                wfe ? "no event or interrupt that could ever wake it"
                                    : "no interrupt source that could ever become pending",
                                &image_));
            break;
    }
}

void Board::systemReset() {
    resetRequested_ = false;
    // The chip's blocks and the core as at reset; SRAM keeps what it holds
    // and time goes on.
    sysctl_.reset();
    for (const Peripherals::Block &block : peripherals_.blocks()) {
        block.device->reset();
        memory_.setClock(static_cast<uint32_t>(block.row->family), block.row->instance, false);
    }
    exceptions_.reset();
    // The DWT is the debugger's and keeps its state; it follows DEMCR as
    // the reset left it.
    dwt_.setTraceEnabled(exceptions_.scb().traceEnabled());
    cpu_.setReg(Reg::XPSR, kXpsrThumb);
    cpu_.setReg(Reg::CONTROL, 0);
    for (const Reg r : {Reg::PRIMASK, Reg::FAULTMASK, Reg::BASEPRI, Reg::FPSCR}) cpu_.setReg(r, 0);
    for (unsigned i = 0; i <= 12; ++i) cpu_.setReg(static_cast<Reg>(static_cast<unsigned>(Reg::R0) + i), 0);
    cpu_.setReg(Reg::LR, 0xFFFFFFFF);
    uint32_t sp = 0;
    uint32_t pc = 0;
    cpu_.readWord(0, sp);
    cpu_.readWord(4, pc);
    cpu_.setReg(Reg::MSP, sp);
    cpu_.setReg(Reg::PSP, 0);
    cpu_.setReg(Reg::PC, pc & ~1u);
    cpu_.arrivedAt(pc);
    onCoreConfig();
    mainEntered_ = false;
    mainReturned_ = false;
    hangWatch_ = HangWatch(options_.hangTimeout);
    exceptionChanged();
}

void Board::handleStop(const CpuStop &stop) {
    if (stop.kind == CpuStop::Kind::Requested) return;
    core_.handlerMode = (cpu_.reg(Reg::XPSR) & kIpsrMask) != 0;
    Verdict verdict;
    if (stop.kind == CpuStop::Kind::CheckFailed && checkVerdict_) {
        verdict = std::move(*checkVerdict_);
        checkVerdict_.reset();
    } else {
        verdict = judgeStop(stop, cpu_, memory_, core_, &image_);
    }
    if (coverage_) coverStop(verdict);
    switch (verdict.action) {
        case Verdict::Action::Resume: cpu_.setReg(Reg::PC, verdict.resumeAt); break;
        case Verdict::Action::Deliver: deliver(std::move(verdict.fault), verdict.resumeAt); break;
        case Verdict::Action::WaitsForever: finish(StopReason::Hang, 3, verdict.diagnosis); break;
        case Verdict::Action::Final: finish(StopReason::Fault, 3, verdict.diagnosis); break;
        case Verdict::Action::Return: {
            const ExceptionUnit::Outcome outcome = exceptions_.exceptionReturn(verdict.resumeAt);
            afterException(outcome);
            // SLEEPONEXIT: back in thread mode with nothing active, the core
            // sleeps before the thread runs again.
            if (!result_ && outcome.toThread && exceptions_.model().controls().sleepOnExit &&
                exceptions_.model().activeCount() == 0) {
                const uint32_t pc = cpu_.reg(Reg::PC);
                sleep(false, pc, pc);
            }
            break;
        }
        case Verdict::Action::Sleep: sleep(verdict.wfe, verdict.sleepAt, verdict.resumeAt); break;
        case Verdict::Action::Event:
            exceptions_.model().setEvent();
            cpu_.setReg(Reg::PC, verdict.resumeAt);
            break;
        case Verdict::Action::PreserveFp: cpu_.setReg(Reg::PC, verdict.resumeAt); break;
    }
}

bool Board::stopRequested() {
    switch (request_.load(std::memory_order_relaxed)) {
        case 0: return false;
        case kStopInterrupt: finish(StopReason::Interrupted, kExitOk); break;
        default:  // the sink reports its own failure
            finish(StopReason::HostOutput, kExitHostOutput);
            break;
    }
    return true;
}

void Board::pace() {
    while (!result_ && !stopRequested()) {
        runPosted();
        const double ahead = toSeconds(clock_.now()) - (wallNow() - wallStart_ - hostHeld_);
        if (ahead <= 0) return;
        serviceHost(std::min(ahead, 0.05));
    }
}

void Board::serviceHost(double seconds) {
    if (!options_.hostIo) {
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        return;
    }
    if (options_.hostIo(seconds)) return;
    // The host cannot take more yet: simulated time stands still until it
    // can, and the wall time spent so is not the board's to catch up.
    const double from = wallNow();
    constexpr double kHoldStep = 0.05;
    while (!stopRequested()) {
        runPosted();
        if (options_.hostIo(kHoldStep)) break;
    }
    hostHeld_ += wallNow() - from;
}

void Board::post(std::function<void()> task) {
    const std::lock_guard lock(postedMutex_);
    posted_.push_back(std::move(task));
}

void Board::runPosted() {
    std::vector<std::function<void()>> tasks;
    {
        const std::lock_guard lock(postedMutex_);
        tasks.swap(posted_);
    }
    for (const auto &task : tasks) task();
    postedRun_ += tasks.size();
}

void Board::replaceAnalog(unsigned channel, std::unique_ptr<AnalogSource> source, std::string spec) {
    sources_.at(channel) = std::make_unique<Delayed>(std::move(source), toSeconds(clock_.now()));
    sourceSpecs_.at(channel) = std::move(spec);
}

std::pair<std::string, double> Board::analogSourceNow(unsigned channel) const {
    const auto &source = sources_.at(channel);
    return {sourceSpecs_.at(channel), source ? source->volts(toSeconds(clock_.now())) : 0.0};
}

void Board::takeSourcesOf(const Board &from) {
    for (size_t i = 0; i < sources_.size(); ++i) {
        const auto *delayed = dynamic_cast<const Delayed *>(from.sources_[i].get());
        sources_[i] = delayed ? delayed->source() : from.sources_[i];
        sourceSpecs_[i] = from.sourceSpecs_[i];
    }
}

void Board::checkSilence() {
    // --lines waits for characters; once none has left UART0 for the hang
    // timeout, none is coming.
    if (!options_.lines || clock_.now() < addTime(lastUart0At_, options_.hangTimeout)) return;
    std::string why;
    if (options_.absent.count("uart0")) why = "; uart0 is absent";
    finish(StopReason::Silent, kExitFirmware,
           "boardsim: --lines " + std::to_string(options_.lines) +
               " cannot be met: no character has left UART0 for " +
               seconds3(clock_.now() - lastUart0At_) + " (" + std::to_string(stats_.lines) +
               " lines so far" + why + "; --hang-timeout sets how long to wait)\n");
}

uint64_t Board::adjustedCharge(uint32_t address, uint64_t instructions) {
    uint64_t charge = stepping_ ? 1 : instructions;
    taken_ = 0;
    if (unrun_ && address == unrunAt_) {
        taken_ = std::min(unrun_, charge);
        charge -= taken_;
        takenAt_ = clock_.now();
    }
    // Taken here, or lost: the core went elsewhere. A step takes one
    // instruction's worth; the rest waits at the next (noteUnrun).
    unrun_ = stepping_ && address == unrunAt_ ? unrun_ - taken_ : 0;
    adjustCharge_ = stepping_;
    return charge;
}

void Board::keepUnrun(uint32_t address) {
    // The block was charged but does not run now: what it took is its again.
    if (taken_ && address == unrunAt_ && clock_.now() == takenAt_) {
        unrun_ += taken_;
        taken_ = 0;
        adjustCharge_ = true;
    }
}

void Board::noteUnrun(bool step) {
    const uint32_t pc = cpu_.reg(Reg::PC);
    const uint32_t end = core_.lastBlock + core_.lastBlockSize;
    const Cpu::DebugStop::Kind kind = cpu_.debugStop().kind;
    if (step) {
        // What a step left of an earlier stop's block waits at the next pc.
        if (unrun_ && !(cpu_.blockAddress() == core_.lastBlock && pc > core_.lastBlock && pc < end)) unrun_ = 0;
        unrunAt_ = pc;
    } else if ((kind == Cpu::DebugStop::Kind::Breakpoint || kind == Cpu::DebugStop::Kind::Watchpoint) &&
               cpu_.blockAddress() == core_.lastBlock && pc > core_.lastBlock && pc < end) {
        // Inside the block charged last, not at the start of one not yet
        // charged.
        std::vector<uint8_t> bytes(end - pc + 4);
        cpu_.readMemory(pc, std::span<uint8_t>(bytes.data(), end - pc));
        unrun_ = decodeBlock(bytes.data(), end - pc).instructions;
        unrunAt_ = pc;
    }
    adjustCharge_ = unrun_ != 0;
}

void Board::runChunk(bool step) {
    budget_ = kChunkInstructions;
    chunkLimit_ = addTime(clock_.now(), kChunkTime);
    setChunkEnd(exceptions_.attentionAt());
    stepping_ = step;
    adjustCharge_ = step || unrun_;
    CpuStop stop = step ? cpu_.step(cpu_.reg(Reg::PC)) : cpu_.run(cpu_.reg(Reg::PC));
    // A block split where an interrupt may become pending: the core
    // stopped before it, to translate it with the split, or at the split,
    // where the block that starts is where the exception unit is looked at.
    // The run goes on from there unless something else ended it.
    while (cpu_.splitStopped() && !step && stop.kind == CpuStop::Kind::Requested &&
           cpu_.debugStop().kind == Cpu::DebugStop::Kind::None && !result_ && !pendingFault_ &&
           !resetRequested_) {
        stop = cpu_.run(cpu_.reg(Reg::PC));
    }
    stepping_ = false;
    noteUnrun(step);
    if (coverage_) coverDebugStop();
    if (!result_) handleStop(stop);
    if (pendingFault_ && !result_) {
        Fault fault = std::move(*pendingFault_);
        pendingFault_.reset();
        deliver(std::move(fault), pendingFaultReturn_);
    }
    if (resetRequested_ && !result_) systemReset();
    // An interrupt the block hook chose is taken before the block it
    // stopped at.
    // The state before it is one a slice can end in: the entry is a step of
    // the position. (A return, or a fault's entry, completes with its
    // instruction.)
    if (exceptions_.chosen() && !result_) {
        ++exceptionSteps_;
        afterException(exceptions_.takePending(cpu_.reg(Reg::PC)));
    }
    for (auto &port : uarts_) port->update();
    if (signals_) signals_->settle(clock_.now(), uarts_[0]->handedOverUntil());
    if (!replaying_) {
        serviceHost(0);
        runPosted();
    }
    if (result_ || stopRequested()) return;
    if (options_.trace && !*options_.trace) {
        finish(StopReason::HostOutput, kExitHostOutput, "boardsim: the trace could not be written\n");
        return;
    }
    if (clock_.now() >= deadline_) {
        finish(deadlineReason_, kExitOk);
        return;
    }
    checkSilence();
    if (!result_ && options_.realtime && !replaying_) pace();
}

void Board::endRun() {
    if (result_->exitCode == kExitFirmware) {
        // The core is stuck for good, but a UART goes on sending what its
        // FIFO holds: often the last words the firmware wrote before it.
        Picos idle = clock_.now();
        for (auto &port : uarts_) {
            const Picos at = port->idleAt();  // kNever: a disabled UART holds its FIFO
            if (at != kNever) idle = std::max(idle, at);
        }
        clock_.advanceTo(std::min(idle, deadline_));
    }
    for (auto &port : uarts_) port->update();
    uart0Line_.flush();
    if (signals_) signals_->finish(clock_.now());
    stats_.wallSeconds = wallNow() - wallStart_;
    // A run that ends any other way before its expectations are met fails.
    const StopReason reason = result_->reason;
    const std::string *waiting = watch_.waitingFor();
    if (waiting && (reason == StopReason::Duration || reason == StopReason::Lines ||
                    reason == StopReason::Timeout || reason == StopReason::Interrupted)) {
        result_->exitCode = kExitUnmet;
        result_->diagnosis = "boardsim: '" + escapeText(*waiting) + "' (--expect " +
                             std::to_string(watch_.met() + 1) + " of " +
                             std::to_string(watch_.expected()) + ") had not appeared on UART0 by " +
                             seconds3(clock_.now()) + "\n";
    }
}

void Board::startRun() {
    if (mainAddress_) startupStores_.arm(cpu_, image_, initialSp_);  // checked at main
    wallStart_ = wallNow();
    deadline_ = kNever;
    deadlineReason_ = StopReason::Duration;
    if (options_.duration) deadline_ = options_.duration;
    if (options_.timeout && options_.timeout < deadline_) {
        deadline_ = options_.timeout;
        deadlineReason_ = StopReason::Timeout;
    }
}

RunResult Board::run() {
    startRun();
    while (!result_) runChunk();
    endRun();
    return *result_;
}

void Board::begin() {
    if (sliceEnd_) return;
    startRun();
    sliceEnd_ = wallNow();
}

std::optional<RunResult> Board::runSlice(bool step) {
    debugged_ = true;
    if (!sliceEnd_) {
        startRun();
    } else {
        // Time spent halted is not the board's: pacing and the wall-time
        // figure go on from where the last slice ended.
        wallStart_ += wallNow() - *sliceEnd_;
    }
    if (!result_) runChunk(step);
    sliceEnd_ = wallNow();
    if (!result_) return std::nullopt;
    if (!ended_) {
        ended_ = true;
        endRun();
    }
    return *result_;
}

Stats Board::stats() const {
    Stats out = stats_;
    for (size_t i = 0; i < romCalls_.size(); ++i) {
        if (romCalls_[i]) out.romCalls[Rom::operations()[i].name] = romCalls_[i];
    }
    out.simulated = clock_.now();
    for (size_t i = 0; i < uarts_.size(); ++i) out.uartLost[i] = uarts_[i]->txLost();
    out.uart0Received = uarts_[0]->rxReceived();
    out.uart0ReceiveLost = uarts_[0]->rxLost();
    out.uart0Baud = uarts_[0]->baud();
    out.uart0FrameBits = uarts_[0]->frameBits();
    out.terminalFramingErrors = uart0Line_.errors().framing;
    out.terminalParityErrors = uart0Line_.errors().parity;
    out.terminalBreaks = uart0Line_.errors().breaks;
    // Deepest stack use: the lowest word below the initial stack pointer
    // that no longer holds the paint.
    if (MemoryMap::inSram(initialSp_ - 4, 4)) {
        // The whole words from the bottom of SRAM up to the one that holds
        // the byte below the pointer, in one read (a read has a fixed cost
        // of its own, about what comparing a few words costs).
        static thread_local std::vector<uint8_t> below;
        below.resize(std::min<uint32_t>((initialSp_ - kSramBase + 3) & ~3u, kSramSize));
        if (cpu_.readMemory(kSramBase, below)) {
            for (uint32_t at = 0; at + 4 <= below.size(); at += 4) {
                if (wordAt(&below[at]) != kSramPaint) {
                    out.stackHighWater = initialSp_ - (kSramBase + at);
                    break;
                }
            }
        }
    }
    return out;
}

}  // namespace boardsim

// --- History ----------------------------------------------------------------

namespace boardsim {

namespace {

using Page = Board::Snapshot::Page;
using Pages = std::vector<std::shared_ptr<const Page>>;
constexpr uint32_t kPageBytes = Board::Snapshot::kPageBytes;
static_assert(kFlashSize % kPageBytes == 0 && kSramSize % kPageBytes == 0);

// The memory at `base` as pages, sharing those equal to `previous`'s.
Pages savePages(const Cpu &cpu, uint32_t base, uint32_t size, const Pages *previous, size_t &own) {
    static thread_local std::vector<uint8_t> bytes;
    bytes.resize(size);
    cpu.readMemory(base, bytes);
    Pages pages(size / kPageBytes);
    for (size_t i = 0; i < pages.size(); ++i) {
        const uint8_t *from = bytes.data() + i * kPageBytes;
        if (previous && i < previous->size() && std::equal(from, from + kPageBytes, (*previous)[i]->begin())) {
            pages[i] = (*previous)[i];
            continue;
        }
        auto page = std::make_shared<Page>();
        std::copy(from, from + kPageBytes, page->begin());
        pages[i] = std::move(page);
        own += kPageBytes;
    }
    return pages;
}

// Puts the pages back where memory differs; calls `changed` with each
// page's address it wrote.
template <typename Changed>
void restorePages(Cpu &cpu, uint32_t base, const Pages &pages, Changed changed) {
    Page current{};
    for (size_t i = 0; i < pages.size(); ++i) {
        const uint32_t address = base + static_cast<uint32_t>(i * kPageBytes);
        cpu.readMemory(address, current);
        if (current == *pages[i]) continue;
        cpu.writeMemory(address, *pages[i]);
        changed(address);
    }
}

}  // namespace

template <typename SnapshotT, typename BoardT, typename Visit>
void Board::eachCopied(SnapshotT &s, BoardT &b, Visit visit) {
    visit(s.clock, b.clock_);
    visit(s.coreState, b.core_);
    visit(s.sources, b.sources_);
    visit(s.sourceSpecs, b.sourceSpecs_);
    visit(s.noise, b.noise_);
    visit(s.uart0Line, b.uart0Line_);
    visit(s.startupStores, b.startupStores_);
    visit(s.mainEntered, b.mainEntered_);
    visit(s.mainReturn, b.mainReturn_);
    visit(s.mainReturned, b.mainReturned_);
    visit(s.watch, b.watch_);
    visit(s.lastUart0At, b.lastUart0At_);
    visit(s.result, b.result_);
    visit(s.pendingFault, b.pendingFault_);
    visit(s.resetRequested, b.resetRequested_);
    visit(s.pendingFaultReturn, b.pendingFaultReturn_);
    visit(s.ended, b.ended_);
    visit(s.firstFault, b.firstFault_);
    visit(s.hangWatch, b.hangWatch_);
    visit(s.stats, b.stats_);
    visit(s.romCalls, b.romCalls_);
    visit(s.codeStored, b.codeStored_);
    visit(s.exceptionSteps, b.exceptionSteps_);
    visit(s.unrun.adjust, b.adjustCharge_);
    visit(s.unrun.at, b.unrunAt_);
    visit(s.unrun.count, b.unrun_);
    visit(s.unrun.taken, b.taken_);
    visit(s.unrun.takenAt, b.takenAt_);
}

std::shared_ptr<const Board::Snapshot> Board::save(const Snapshot *previous) {
    auto s = std::make_shared<Snapshot>();
    s->position = position();
    s->core = cpu_.saveContext();
    s->ownBytes = s->core.size() + sizeof(Snapshot);
    s->flash = savePages(cpu_, kFlashBase, kFlashSize, previous ? &previous->flash : nullptr, s->ownBytes);
    s->sram = savePages(cpu_, kSramBase, kSramSize, previous ? &previous->sram : nullptr, s->ownBytes);
    StateArchive archive = StateArchive::saving(s->devices);
    for (Device *device : memory_.devices()) device->keepSnapshot(archive);
    s->ownBytes += s->devices.size();
    s->clocks = memory_.clocks();
    s->exceptions = exceptions_.save();
    eachCopied(*s, std::as_const(*this), [](auto &field, const auto &member) { field = member; });
    return s;
}

void Board::restore(const Snapshot &s) {
    const CoreConfig before = exceptions_.scs().scb().config();
    cpu_.restoreContext(s.core);
    bool flashChanged = false;
    restorePages(cpu_, kFlashBase, s.flash, [&](uint32_t) { flashChanged = true; });
    restorePages(cpu_, kSramBase, s.sram, [this](uint32_t page) {
        for (uint32_t at = page; at < page + kPageBytes; at += 4) blocks_.stored(at);
    });
    StateArchive archive = StateArchive::restoring(s.devices);
    for (Device *device : memory_.devices()) device->keepSnapshot(archive);
    if (!archive.consumed()) throw std::logic_error("a snapshot of other devices");
    memory_.setClocks(s.clocks);
    exceptions_.restore(s.exceptions);
    eachCopied(s, *this, [](const auto &field, auto &member) {
        // A member with no empty state is kept in an optional field.
        if constexpr (std::is_same_v<std::decay_t<decltype(field)>, std::decay_t<decltype(member)>>) {
            member = field;
        } else {
            member = field.value();
        }
    });
    checkVerdict_.reset();
    limitReached_ = false;
    passOnce_ = 1;
    // The block path's view of what it restored.
    duties_ = (result_ ? kDutyEnded : 0u) | (reach_.empty() ? 0u : kDutyReach);
    watchedAddress_ = !mainEntered_ ? mainAddress_ : mainReturned_ ? 1 : mainReturn_;
    const CoreConfig after = exceptions_.scs().scb().config();
    if (flashChanged || after.fpuEnabled != before.fpuEnabled || after.unalignTrap != before.unalignTrap ||
        after.divZeroTrap != before.divZeroTrap || after.stackAlign != before.stackAlign) {
        cpu_.clearChecks();
        blocks_.clear();
    }
}

void Board::setReplaying(bool on) { replaying_ = on; }

}  // namespace boardsim
