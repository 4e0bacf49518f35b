#include "host/gdb_board.h"

#include <algorithm>
#include <cstdio>
#include <utility>

namespace boardsim {

namespace {

constexpr Reg kCoreRegisters[] = {Reg::R0, Reg::R1, Reg::R2,  Reg::R3,  Reg::R4,  Reg::R5,
                                  Reg::R6, Reg::R7, Reg::R8,  Reg::R9,  Reg::R10, Reg::R11,
                                  Reg::R12, Reg::SP, Reg::LR, Reg::PC};
constexpr Reg kSystemRegisters[] = {Reg::MSP,     Reg::PSP,       Reg::PRIMASK,
                                    Reg::BASEPRI, Reg::FAULTMASK, Reg::CONTROL};

// The core register behind a description number, if it is a 32-bit one.
std::optional<Reg> coreRegister(unsigned number) {
    if (number <= gdb::kRegPc) return kCoreRegisters[number];
    if (number == gdb::kRegXpsr) return Reg::XPSR;
    if (number >= gdb::kRegMsp && number < gdb::kRegMsp + std::size(kSystemRegisters)) {
        return kSystemRegisters[number - gdb::kRegMsp];
    }
    if (number == gdb::kRegFpscr) return Reg::FPSCR;
    return std::nullopt;
}

Cpu::WatchKind coreWatch(gdb::WatchKind kind) {
    switch (kind) {
        case gdb::WatchKind::Write: return Cpu::WatchKind::Write;
        case gdb::WatchKind::Read: return Cpu::WatchKind::Read;
        case gdb::WatchKind::Access: return Cpu::WatchKind::Access;
    }
    return Cpu::WatchKind::Access;
}

gdb::WatchKind debuggerWatch(Cpu::WatchKind kind) {
    switch (kind) {
        case Cpu::WatchKind::Write: return gdb::WatchKind::Write;
        case Cpu::WatchKind::Read: return gdb::WatchKind::Read;
        case Cpu::WatchKind::Access: return gdb::WatchKind::Access;
    }
    return gdb::WatchKind::Access;
}

// The signal a fault shows as: a bad access SIGSEGV, a bad instruction SIGILL.
int faultSignal(const Fault &fault) {
    if (fault.raised == Exception::UsageFault) return gdb::kSigIll;
    if (fault.raised == Exception::BusFault || fault.raised == Exception::MemManage ||
        fault.address) {
        return gdb::kSigSegv;
    }
    return gdb::kSigTrap;
}

}  // namespace

BoardTarget::BoardTarget(MakeBoard makeBoard, std::ostream &diagnostics, std::ostream *trace,
                         size_t historyLimitBytes)
    : makeBoard_(std::move(makeBoard)), board_(makeBoard_()), diagnostics_(diagnostics),
      trace_(trace), historyLimit_(historyLimitBytes),
      history_(std::make_unique<History>(*board_, historyLimit_)) {}

std::optional<int> BoardTarget::finished() const {
    if (result_) return result_->exitCode;
    return std::nullopt;
}

std::optional<uint64_t> BoardTarget::readRegister(unsigned number) {
    const Cpu &cpu = board_->cpu();
    // The engine keeps the T bit apart and does not always show it; a
    // halted core is at a Thumb instruction.
    if (number == gdb::kRegXpsr) return cpu.reg(Reg::XPSR) | kXpsrThumb;
    if (const auto reg = coreRegister(number)) return cpu.reg(*reg);
    if (number >= gdb::kRegD0 && number < gdb::kRegFpscr) return cpu.doubleReg(number - gdb::kRegD0);
    return std::nullopt;
}

bool BoardTarget::writeRegister(unsigned number, uint64_t value) {
    // The debugger's writes are the history's inputs (in the past, they
    // start a new future from there).
    reverseWatch_ = false;
    history_->beforeWrite();
    const bool written = writeRegisterNow(number, value);
    history_->afterWrite();
    return written;
}

bool BoardTarget::writeRegisterNow(unsigned number, uint64_t value) {
    Cpu &cpu = board_->cpu();
    afterWatch_ = false;  // a step from elsewhere runs
    if (const auto reg = coreRegister(number)) {
        // The pc holds no Thumb bit; the core runs Thumb code only.
        cpu.setReg(*reg, static_cast<uint32_t>(*reg == Reg::PC ? value & ~1ULL : value));
        return true;
    }
    if (number >= gdb::kRegD0 && number < gdb::kRegFpscr) {
        cpu.setDoubleReg(number - gdb::kRegD0, value);
        return true;
    }
    return false;
}

bool BoardTarget::readMemory(uint32_t address, std::span<uint8_t> out) {
    if (static_cast<uint64_t>(address) + out.size() > 0x100000000ULL) return false;
    return board_->cpu().readMemory(address, out);
}

bool BoardTarget::writeMemory(uint32_t address, std::span<const uint8_t> bytes) {
    if (static_cast<uint64_t>(address) + bytes.size() > 0x100000000ULL) return false;
    // Flash and ROM are read-only, as the memory map tells gdb: flash is
    // changed by erasing and programming it (vFlash), never by a store.
    const auto overlaps = [&](uint32_t base, uint32_t size) {
        return address < base + size && base < address + bytes.size();
    };
    if (overlaps(kFlashBase, kFlashSize) || overlaps(kRomBase, kRomSize)) return false;
    history_->beforeWrite();
    const bool written = board_->cpu().writeMemory(address, bytes);
    history_->afterWrite();
    return written;
}

bool BoardTarget::setBreakpoint(uint32_t address, bool on) {
    address &= ~1u;
    if (on) {
        // gdb may insert the same breakpoint twice; it is there either way.
        board_->cpu().addBreakpoint(address);
        breakpoints_.insert(address);
        return true;
    }
    board_->cpu().removeBreakpoint(address);
    return breakpoints_.erase(address) != 0;
}

bool BoardTarget::setWatchpoint(gdb::WatchKind kind, uint32_t address, uint32_t length, bool on) {
    const auto key = std::make_tuple(address, length, coreWatch(kind));
    if (on) {
        if (watchpoints_.count(key)) return true;
        if (!board_->cpu().addWatchpoint(address, length, coreWatch(kind))) return false;
        watchpoints_.insert(key);
        return true;
    }
    board_->cpu().removeWatchpoint(address, length, coreWatch(kind));
    return watchpoints_.erase(key) != 0;
}

void BoardTarget::clearPoints() {
    for (uint32_t address : breakpoints_) board_->cpu().removeBreakpoint(address);
    for (const auto &[address, length, kind] : watchpoints_) {
        board_->cpu().removeWatchpoint(address, length, kind);
    }
    breakpoints_.clear();
    watchpoints_.clear();
}

gdb::StopEvent BoardTarget::endOfRun(const RunResult &result) {
    gdb::StopEvent stop;
    switch (result.reason) {
        case StopReason::Duration:
        case StopReason::Lines:
        case StopReason::Interrupted:
        case StopReason::Expected:
        case StopReason::FailedOn:
        case StopReason::Timeout:
        case StopReason::Silent:
        case StopReason::HostOutput:
            stop.exited = true;
            stop.exitCode = result.exitCode;
            break;
        case StopReason::Fault:
            stop.signal = board_->firstFault() ? faultSignal(*board_->firstFault()) : gdb::kSigTrap;
            break;
        case StopReason::Hang:
        case StopReason::UnsupportedRom:
        case StopReason::Parked:
            stop.signal = gdb::kSigTrap;
            break;
    }
    stop.message = result.diagnosis;
    if (!reported_) {
        reported_ = true;
        diagnostics_ << result.diagnosis << std::flush;
    } else if (!stop.exited) {
        stop.message += "boardsim: the run has ended; monitor reset starts it again\n";
    }
    return stop;
}

History::Points BoardTarget::points() {
    History::Points points;
    points.breakpoints = &breakpoints_;
    points.arm = [this](bool on) {
        Cpu &cpu = board_->cpu();
        for (uint32_t address : breakpoints_) on ? cpu.addBreakpoint(address) : cpu.removeBreakpoint(address);
        for (const auto &[address, length, kind] : watchpoints_) {
            on ? cpu.addWatchpoint(address, length, kind) : cpu.removeWatchpoint(address, length, kind);
        }
    };
    return points;
}

std::optional<gdb::StopEvent> BoardTarget::historyStop(const History::Stop &stop, bool step) {
    gdb::StopEvent event;
    switch (stop.kind) {
        case History::Stop::Kind::None:
            if (!step) return std::nullopt;
            break;
        case History::Stop::Kind::Begin: event.historyBegin = true; break;
        case History::Stop::Kind::Watchpoint:
            event.watchAddress = stop.dataAddress;
            event.watch = debuggerWatch(stop.watch);
            break;
        case History::Stop::Kind::Breakpoint:
        case History::Stop::Kind::Ended: break;
    }
    return event;
}

gdb::StopEvent BoardTarget::reverse(bool step) {
    if (std::exchange(reverseWatch_, false) && step) {
        // gdb steps back over the instruction of a watchpoint's stop before
        // it shows it; the stop backwards is before that instruction
        // already.
        return gdb::StopEvent{};
    }
    History::Stop stop;
    try {
        stop = history_->reverse(step, points());
    } catch (const std::exception &error) {
        // The board keeps the state it got to; the debugger hears why.
        gdb::StopEvent failed;
        failed.message = std::string("boardsim: running backwards failed: ") + error.what() + "\n";
        diagnostics_ << failed.message << std::flush;
        return failed;
    }
    // Back in the run, before any end it came to.
    if (history_->replaying()) result_.reset();
    reverseWatch_ = stop.kind == History::Stop::Kind::Watchpoint;
    return historyStop(stop, true).value_or(gdb::StopEvent{});
}

std::optional<gdb::StopEvent> BoardTarget::resume(bool step) {
    reverseWatch_ = false;
    if (std::exchange(afterWatch_, false) && step) {
        // To gdb an ARM watchpoint stops before the access completes, so
        // it steps over the instruction before it shows the stop. Here the
        // stop came after that instruction: the step is already done, and
        // running another instruction would show the stop one too late.
        return gdb::StopEvent{};
    }
    if (history_->replaying()) {
        // Forward through the history as it went; live again at its end.
        History::Stop stop;
        try {
            stop = history_->forward(step, points());
        } catch (const std::exception &error) {
            gdb::StopEvent failed;
            failed.message = std::string("boardsim: replaying the history failed: ") + error.what() + "\n";
            diagnostics_ << failed.message << std::flush;
            return failed;
        }
        if (history_->replaying() || stop.kind != History::Stop::Kind::None || step) {
            afterWatch_ = stop.kind == History::Stop::Kind::Watchpoint;
            return historyStop(stop, step);
        }
    }
    if (result_) return endOfRun(*result_);
    // The history starts where the run does: what the debugger wrote
    // before is the board's starting state.
    if (!history_->started()) history_->start();
    const uint64_t from = board_->position();
    result_ = board_->runSlice(step);
    history_->afterLive(from, step);
    if (result_) return endOfRun(*result_);
    const Cpu::DebugStop &debug = board_->cpu().debugStop();
    if (debug.kind == Cpu::DebugStop::Kind::None && !step) return std::nullopt;
    gdb::StopEvent stop;
    if (debug.kind == Cpu::DebugStop::Kind::Watchpoint) {
        stop.watchAddress = debug.dataAddress;
        stop.watch = debuggerWatch(debug.watch);
        afterWatch_ = true;
    }
    return stop;
}

void BoardTarget::reset() {
    std::ostream *trace = board_->trace();
    history_.reset();
    std::unique_ptr<Board> next = makeBoard_();
    if (!flash_.empty()) next->loadFlash(flash_);
    // Tasks posted before the reset (see MakeBoard) run on the board they
    // were posted to; the inputs they set stay.
    board_->runPostedTasks();
    next->takeSourcesOf(*board_);
    board_ = std::move(next);
    board_->setTrace(trace);
    result_.reset();
    reported_ = false;
    afterWatch_ = false;
    for (uint32_t address : breakpoints_) board_->cpu().addBreakpoint(address);
    for (const auto &[address, length, kind] : watchpoints_) {
        board_->cpu().addWatchpoint(address, length, kind);
    }
    history_ = std::make_unique<History>(*board_, historyLimit_);
}

std::string BoardTarget::time() {
    const Clock &clock = board_->clock();
    char text[160];
    // Core cycles count the waits too, so they are the time at the clock
    // (at each rate while it ran at it).
    std::snprintf(text, sizeof text,
                  "simulated time %.9f s, %llu core cycles (clock now %.1f MHz), %llu instructions",
                  toSeconds(clock.now()), static_cast<unsigned long long>(clock.coreCycles()),
                  clock.systemHz() / 1e6,
                  static_cast<unsigned long long>(board_->stats().instructions));
    return text;
}

void BoardTarget::takeFlash() {
    if (!flash_.empty()) return;
    flash_.resize(kFlashSize);
    board_->cpu().readMemory(kFlashBase, flash_);
}

bool BoardTarget::eraseFlash(uint32_t address, uint32_t length) {
    if (!MemoryMap::inFlash(address, length)) return false;
    takeFlash();
    std::fill_n(flash_.begin() + (address - kFlashBase), length, kErasedFlash);
    history_->beforeWrite();
    const bool written = board_->cpu().writeMemory(address, std::span(flash_).subspan(address - kFlashBase, length));
    history_->afterWrite();
    return written;
}

bool BoardTarget::programFlash(uint32_t address, std::span<const uint8_t> bytes) {
    if (!MemoryMap::inFlash(address, static_cast<uint32_t>(bytes.size()))) return false;
    takeFlash();
    // Programming clears bits; only an erase sets them again.
    for (size_t i = 0; i < bytes.size(); ++i) flash_[address - kFlashBase + i] &= bytes[i];
    history_->beforeWrite();
    const bool written =
        board_->cpu().writeMemory(address, std::span(flash_).subspan(address - kFlashBase, bytes.size()));
    history_->afterWrite();
    return written;
}

bool BoardTarget::setTrace(bool on) {
    board_->setTrace(on ? trace_ : nullptr);
    return trace_ != nullptr;
}

}  // namespace boardsim
