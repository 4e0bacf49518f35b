#include "core/exception_model.h"

#include <algorithm>

#include "core/cpu.h"

namespace boardsim {

namespace {

constexpr uint32_t kNmi = static_cast<uint32_t>(Exception::Nmi);
constexpr uint32_t kHardFault = static_cast<uint32_t>(Exception::HardFault);
constexpr uint32_t kMemManage = static_cast<uint32_t>(Exception::MemManage);
constexpr uint32_t kBusFault = static_cast<uint32_t>(Exception::BusFault);
constexpr uint32_t kUsageFault = static_cast<uint32_t>(Exception::UsageFault);
constexpr uint32_t kDebugMonitor = static_cast<uint32_t>(Exception::DebugMonitor);

// In the handler: the condition flags and GE kept, the Thumb bit from the
// vector, the IT bits clear, IPSR the exception.
constexpr uint32_t kFlagsAndGe = 0xF80F0000;
// The return address and xPSR words of a frame, and where its FP part starts.
constexpr uint32_t kReturnAddressWord = 6;
constexpr uint32_t kXpsrWord = 7;
constexpr uint32_t kFpOffset = 4 * kBasicFrameWords;  // s0 at frame + 0x20
constexpr uint32_t kFpWords = 17;                     // s0-s15, FPSCR

bool systemHasEnable(uint32_t number) {
    return number == kMemManage || number == kBusFault || number == kUsageFault ||
           number == kDebugMonitor || number >= kFirstInterrupt;
}

}  // namespace

ExceptionModel::ExceptionModel(Cpu &cpu, Stackable stackable) : cpu_(cpu), stackable_(stackable) {
    reset();
}

void ExceptionModel::reset() {
    pending_.reset();
    active_.reset();
    enabled_.reset();
    asserted_.reset();
    field_.fill(0);
    prigroup_ = 0;
    pendingEnabled_ = 0;
    controls_ = Controls{};
    fpccr_ = fpccr::kReset;
    fpcar_ = 0;
    event_ = false;
    notify();
}

bool ExceptionModel::enabled(uint32_t number) const {
    if (number >= kExceptionCount || number == 0) return false;
    return systemHasEnable(number) ? enabled_[number] : true;
}

void ExceptionModel::recount() {
    uint32_t count = 0;
    for (uint32_t n = 1; n < kExceptionCount; ++n) {
        if (pending_[n] && enabled(n)) ++count;
    }
    pendingEnabled_ = count;
}

void ExceptionModel::setPending(uint32_t number, bool on) {
    if (number == 0 || number >= kExceptionCount) return;
    // A level-sensitive line still asserted pends again at once.
    if (!on && number >= kFirstInterrupt && asserted_[number - kFirstInterrupt] && !active_[number]) {
        on = true;
    }
    if (pending_[number] == on) return;
    pending_[number] = on;
    if (on && controls_.sevOnPend) event_ = true;
    recount();
    notify();
}

void ExceptionModel::setActive(uint32_t number, bool on) {
    if (number == 0 || number >= kExceptionCount || active_[number] == on) return;
    active_[number] = on;
    notify();
}

void ExceptionModel::setEnabled(uint32_t number, bool on) {
    if (number >= kExceptionCount || !systemHasEnable(number) || enabled_[number] == on) return;
    enabled_[number] = on;
    recount();
    notify();
}

void ExceptionModel::setLine(uint32_t line, bool asserted) {
    if (line >= kInterruptLines || asserted_[line] == asserted) return;
    asserted_[line] = asserted;
    if (asserted && !active_[kFirstInterrupt + line]) setPending(kFirstInterrupt + line, true);
}

void ExceptionModel::setPriorityField(uint32_t number, uint8_t value) {
    // Reset, NMI and HardFault have fixed priorities; the chip implements
    // the top three bits of the rest.
    if (number <= kHardFault || number >= kExceptionCount) return;
    value &= kPriorityMask;
    if (field_[number] == value) return;
    field_[number] = value;
    notify();
}

int ExceptionModel::priority(uint32_t number) const {
    switch (number) {
        case 1: return -3;
        case kNmi: return -2;
        case kHardFault: return -1;
        default: return number < kExceptionCount ? field_[number] : kThreadPriority;
    }
}

void ExceptionModel::setPrigroup(uint32_t value) {
    value &= 7;
    if (prigroup_ == value) return;
    prigroup_ = value;
    notify();
}

int ExceptionModel::groupPriority(int priority) const {
    if (priority < 0 || priority >= kThreadPriority) return priority;
    // PRIGROUP n: bits n:0 are the subpriority.
    const int subpriorityMask = (2 << prigroup_) - 1;
    return priority & ~subpriorityMask;
}

int ExceptionModel::activePriority() const {
    int highest = kThreadPriority;
    if (active_.none()) return highest;
    for (uint32_t n = 1; n < kExceptionCount; ++n) {
        if (active_[n]) highest = std::min(highest, groupPriority(priority(n)));
    }
    return highest;
}

int ExceptionModel::executionPriorityIgnoringPrimask() const {
    int boost = kThreadPriority;
    const uint32_t basepri = cpu_.reg(Reg::BASEPRI) & 0xFF;
    if (basepri != 0) boost = groupPriority(static_cast<int>(basepri & kPriorityMask));
    if (cpu_.reg(Reg::FAULTMASK) & 1) boost = -1;
    return std::min(activePriority(), boost);
}

int ExceptionModel::executionPriority() const {
    const int masked = executionPriorityIgnoringPrimask();
    return (cpu_.reg(Reg::PRIMASK) & 1) ? std::min(masked, 0) : masked;
}

uint32_t ExceptionModel::highestPending() const {
    if (pendingEnabled_ == 0) return 0;
    uint32_t best = 0;
    for (uint32_t n = 1; n < kExceptionCount; ++n) {
        if (!pending_[n] || !enabled(n)) continue;
        if (best == 0 || priority(n) < priority(best)) best = n;
    }
    return best;
}

uint32_t ExceptionModel::current() const { return cpu_.reg(Reg::XPSR) & kIpsrMask; }

bool ExceptionModel::readVector(uint32_t number, uint32_t &handler) const {
    return cpu_.readWord(controls_.vtor + 4 * number, handler);
}

void ExceptionModel::takeHandler(uint32_t number, uint32_t handler, uint32_t xpsr) {
    // Thread mode's stack is left first: CONTROL.SPSEL can only change
    // there. Then handler mode, the exception active.
    const uint32_t control = cpu_.reg(Reg::CONTROL);
    if (control & (kControlSpsel | kControlFpca)) {
        cpu_.setReg(Reg::CONTROL, control & ~(kControlSpsel | kControlFpca));
    }
    cpu_.setReg(Reg::XPSR, (xpsr & kFlagsAndGe) | ((handler & 1) ? kXpsrThumb : 0) | number);
    cpu_.setReg(Reg::PC, handler & ~1u);
    if (pending_[number]) {
        pending_[number] = false;
        recount();
    }
    active_[number] = true;
    event_ = true;
    notify();
}

ExceptionModel::Entry ExceptionModel::enter(uint32_t number, uint32_t returnAddress) {
    Entry entry;
    entry.cycles = kEntryCycles;
    const uint32_t control = cpu_.reg(Reg::CONTROL);
    const uint32_t xpsr = cpu_.reg(Reg::XPSR);
    const bool handlerMode = (xpsr & kIpsrMask) != 0;
    const bool processStack = !handlerMode && (control & kControlSpsel);
    const bool floatingPoint = (control & kControlFpca) != 0;
    const bool lazy = floatingPoint && (fpccr_ & fpccr::kLspen);
    const uint32_t words = floatingPoint ? kExtendedFrameWords : kBasicFrameWords;
    const uint32_t sp = cpu_.reg(processStack ? Reg::PSP : Reg::MSP);
    const bool realign = controls_.stackAlign && (sp & 4);
    const uint32_t frame = (sp - 4 * words) & (controls_.stackAlign ? ~7u : ~3u);

    uint32_t values[kExtendedFrameWords] = {cpu_.reg(Reg::R0), cpu_.reg(Reg::R1), cpu_.reg(Reg::R2),
                                            cpu_.reg(Reg::R3), cpu_.reg(Reg::R12), cpu_.reg(Reg::LR),
                                            returnAddress & ~1u,
                                            (xpsr & ~kXpsrAligned) | (realign ? kXpsrAligned : 0)};
    // The words to write now: the floating-point ones only without lazy
    // preservation (the reserved word after FPSCR is never written).
    uint32_t stackedWords = kBasicFrameWords;
    if (floatingPoint && !lazy) {
        for (uint32_t i = 0; i < 16; ++i) values[kBasicFrameWords + i] = cpu_.floatReg(i);
        values[kBasicFrameWords + 16] = cpu_.reg(Reg::FPSCR);
        stackedWords += kFpWords;
    }
    // Word by word where the frame runs off the memory that takes it (a
    // stack overflow): what can be stacked is, the rest is a bus error.
    uint8_t bytes[4 * kExtendedFrameWords];
    for (uint32_t i = 0; i < stackedWords; ++i) {
        for (uint32_t b = 0; b < 4; ++b) bytes[4 * i + b] = static_cast<uint8_t>(values[i] >> (8 * b));
    }
    if (stackable_(frame, 4 * stackedWords)) {
        cpu_.writeMemory(frame, std::span<const uint8_t>(bytes, size_t{4} * stackedWords));
    } else {
        entry.stackFault = fsr::kStkerr;
        for (uint32_t i = 0; i < stackedWords; ++i) {
            if (stackable_(frame + 4 * i, 4)) {
                cpu_.writeMemory(frame + 4 * i, std::span<const uint8_t>(bytes + static_cast<size_t>(4) * i, 4));
            }
        }
    }
    if (lazy) {
        // Room for s0-s15 and FPSCR, to be stacked by the first
        // floating-point instruction the handler runs (or never, if it runs
        // none), with what the frame's context could take then.
        fpcar_ = frame + kFpOffset;
        const int execution = executionPriority();
        const bool thread = !handlerMode;
        uint32_t flags = fpccr_ & ~(fpccr::kUser | fpccr::kThread | fpccr::kHfrdy | fpccr::kMmrdy |
                                    fpccr::kBfrdy | fpccr::kMonrdy);
        flags |= fpccr::kLspact;
        if (thread && (control & kControlNpriv)) flags |= fpccr::kUser;
        if (thread) flags |= fpccr::kThread;
        if (execution > -1) flags |= fpccr::kHfrdy;
        if (enabled(kMemManage) && priority(kMemManage) < execution) flags |= fpccr::kMmrdy;
        if (enabled(kBusFault) && priority(kBusFault) < execution) flags |= fpccr::kBfrdy;
        if (enabled(kDebugMonitor) && priority(kDebugMonitor) < execution) flags |= fpccr::kMonrdy;
        fpccr_ = flags;
    }
    cpu_.setReg(processStack ? Reg::PSP : Reg::MSP, frame);
    uint32_t excReturn = kExcReturnHandlerFp;
    if (!floatingPoint) excReturn |= kExcReturnBasicFrame;
    if (!handlerMode) excReturn |= processStack ? 0xCu : 0x8u;
    cpu_.setReg(Reg::LR, excReturn);
    entry.vectorRead = readVector(number, entry.handler);
    if (entry.vectorRead) takeHandler(number, entry.handler, xpsr);
    return entry;
}

ExceptionModel::Entry ExceptionModel::enterChained(uint32_t number, uint32_t excReturn) {
    Entry entry;
    entry.cycles = kTailChainCycles;
    cpu_.setReg(Reg::LR, excReturn);
    entry.vectorRead = readVector(number, entry.handler);
    if (entry.vectorRead) takeHandler(number, entry.handler, cpu_.reg(Reg::XPSR));
    return entry;
}

void ExceptionModel::deactivate(uint32_t number) {
    active_[number] = false;
    // Every return but NMI's clears FAULTMASK.
    if (number != kNmi) cpu_.setReg(Reg::FAULTMASK, 0);
    // A level-sensitive line still asserted is pending again.
    if (number >= kFirstInterrupt && asserted_[number - kFirstInterrupt]) setPending(number, true);
    notify();
}

ExceptionModel::Return ExceptionModel::exceptionReturn(uint32_t excReturn) {
    Return result;
    const uint32_t number = current();
    result.returned = number;
    result.cycles = kReturnCycles;
    const auto invalid = [&result](const char *why) {
        result.kind = Return::Kind::Invalid;
        result.why = why;
        return result;
    };
    if ((excReturn & 0xFFFFFFE0u) != 0xFFFFFFE0u) {
        return invalid("an EXC_RETURN value whose bits 27:5 are not all ones");
    }
    if (number == 0 || !active_[number]) return invalid("a return from an exception that is not active");
    const uint32_t mode = excReturn & 0xF;
    if (mode != 0x1 && mode != 0x9 && mode != 0xD) {
        return invalid("an EXC_RETURN value naming no mode and stack (bits 3:0 are not 0001, 1001 or 1101)");
    }
    result.toThread = mode != 0x1;
    if (result.toThread && activeCount() != 1 && !controls_.nonBaseThread) {
        return invalid("a return to thread mode with other exceptions still active (CCR.NONBASETHRDENA clear)");
    }
    deactivate(number);

    // A pending exception that can preempt the context returned to is
    // taken at once, on the same frame.
    const uint32_t next = highestPending();
    if (next && groupPriority(priority(next)) < executionPriority()) {
        result.kind = Return::Kind::TailChained;
        result.chained = next;
        return result;
    }

    const bool processStack = mode == 0xD;
    const bool floatingPoint = (excReturn & kExcReturnBasicFrame) == 0;
    const uint32_t frame = cpu_.reg(processStack ? Reg::PSP : Reg::MSP);
    const uint32_t words = floatingPoint ? kExtendedFrameWords : kBasicFrameWords;
    // FP state the lazy preservation never stacked is still in the registers.
    const bool restoreFp = floatingPoint && !lazyPending();
    const uint32_t readWords = restoreFp ? kBasicFrameWords + kFpWords : kBasicFrameWords;
    uint32_t values[kExtendedFrameWords] = {};
    for (uint32_t i = 0; i < readWords; ++i) {
        // A frame is read from wherever memory reads (flash too); nothing
        // behind the address is the bus error.
        if (!cpu_.readWord(frame + 4 * i, values[i])) {
            result.kind = Return::Kind::UnstackFault;
            result.address = frame + 4 * i;
            return result;
        }
    }
    const uint32_t xpsr = values[kXpsrWord];
    const uint32_t stackedIpsr = xpsr & kIpsrMask;
    if (result.toThread != (stackedIpsr == 0)) {
        // The frame's IPSR disagrees with the mode returned to: the core
        // leaves the frame where it is (the exception is no longer active).
        return invalid(result.toThread ? "a return to thread mode whose stacked IPSR is not 0"
                                       : "a return to handler mode whose stacked IPSR is 0");
    }
    if (floatingPoint) fpccr_ &= ~fpccr::kLspact;
    static constexpr Reg kStacked[] = {Reg::R0, Reg::R1, Reg::R2, Reg::R3, Reg::R12, Reg::LR};
    for (uint32_t i = 0; i < 6; ++i) cpu_.setReg(kStacked[i], values[i]);
    if (restoreFp) {
        for (uint32_t i = 0; i < 16; i += 2) {
            const uint64_t pair = values[kBasicFrameWords + i] |
                                  static_cast<uint64_t>(values[kBasicFrameWords + i + 1]) << 32;
            cpu_.setDoubleReg(i / 2, pair);
        }
        cpu_.setReg(Reg::FPSCR, values[kBasicFrameWords + 16]);
    }
    uint32_t sp = frame + 4 * words;
    if (controls_.stackAlign && (xpsr & kXpsrAligned)) sp |= 4;
    // The mode first (IPSR from the frame), then thread mode's stack, then
    // the stack pointer of the stack returned to.
    cpu_.setReg(Reg::XPSR, xpsr & ~kXpsrAligned);
    uint32_t control = cpu_.reg(Reg::CONTROL) & ~(kControlSpsel | kControlFpca);
    if (processStack) control |= kControlSpsel;
    if (floatingPoint) control |= kControlFpca;
    cpu_.setReg(Reg::CONTROL, control);
    cpu_.setReg(processStack ? Reg::PSP : Reg::MSP, sp);
    result.resumeAt = values[kReturnAddressWord] & ~1u;
    result.thumbClear = (xpsr & kXpsrThumb) == 0;
    cpu_.setReg(Reg::PC, result.resumeAt);
    event_ = true;
    return result;
}

std::optional<uint32_t> ExceptionModel::preserveFpState() {
    uint32_t values[kFpWords];
    for (uint32_t i = 0; i < 16; ++i) values[i] = cpu_.floatReg(i);
    values[16] = cpu_.reg(Reg::FPSCR);
    std::optional<uint32_t> failed;
    for (uint32_t i = 0; i < kFpWords; ++i) {
        const uint32_t address = fpcar_ + 4 * i;
        if (!stackable_(address, 4)) {
            if (!failed) failed = address;
            continue;
        }
        cpu_.writeWord(address, values[i]);
    }
    fpccr_ &= ~fpccr::kLspact;
    return failed;
}

}  // namespace boardsim
