/*
 * Decides when the core must stop for an exception and carries out entry, return, escalation and
 * sleep on top of the ExceptionModel. Device lines and SysTick feed the model, and recompute()
 * reduces them to one time, attention_, for the caller to compare with the clock. Once it is
 * reached, service() puts an exception into chosen_ and takePending() enters it. Faults arrive
 * through takeFault() and EXC_RETURN branches through exceptionReturn(). Entries go through
 * enter(), which follows faults raised by the entry itself until a handler starts or the core
 * locks up.
 */
#include "board/exception_unit.h"

#include <algorithm>
#include <stdexcept>

#include "board/faults.h"
#include "chip/memory_map.h"
#include "core/bytes.h"
#include "core/cpu.h"

namespace boardsim {

namespace {

constexpr uint32_t kSysTick = static_cast<uint32_t>(Exception::SysTick);
constexpr uint32_t kHardFault = static_cast<uint32_t>(Exception::HardFault);

uint32_t number(Exception exception) { return static_cast<uint32_t>(exception); }

// The exceptions that resolve() may take as themselves. The rest, HardFault included, go to
// HardFault without a look at enable bits or priority.
bool configurable(Exception exception) {
    switch (exception) {
        case Exception::MemManage:
        case Exception::BusFault:
        case Exception::UsageFault:
        case Exception::SvCall:
        case Exception::DebugMonitor:
            return true;
        default:
            return false;
    }
}

// Why nothing can preempt at this execution priority.
std::string lockupReason(int execution, uint32_t current) {
    if (execution == -2) return "raised in the NMI handler (execution priority -2)";
    if (current == kHardFault) return "raised in the HardFault handler (execution priority -1)";
    return "raised under FAULTMASK (execution priority -1)";
}

}  // namespace

ExceptionUnit::ExceptionUnit(Cpu &cpu, Clock &clock, const Peripherals &peripherals)
    : cpu_(cpu), clock_(clock), model_(cpu, [](uint32_t address, uint32_t size) {
          return MemoryMap::inSram(address, size);
      }),
      scs_(model_, clock) {
    for (const Peripherals::Block &block : peripherals.blocks()) {
        if (block.absent) continue;
        std::vector<std::pair<unsigned, uint32_t>> outputs;
        const unsigned count = block.device->interruptOutputs();
        for (unsigned i = 0; i < count && i < block.row->irqLines.size(); ++i) {
            if (block.row->irqLines[i] != kNoLine) {
                outputs.emplace_back(i, static_cast<uint32_t>(block.row->irqLines[i]));
            }
        }
        if (!outputs.empty()) addSource(*block.device, std::move(outputs));
    }
    scs_.sysTick().setPendListener([this] { model_.setPending(kSysTick, true); });
    model_.setChangeListener([this] { recompute(); });
    // attention_ starts at 0, which means at once; this replaces it with the real time even when
    // no device has an interrupt line.
    recompute();
}

size_t ExceptionUnit::sourceIndex(const Device &device) const {
    const auto found = std::find_if(sources_.begin(), sources_.end(), [&device](const Source &s) { return s.device == &device; });
    return static_cast<size_t>(found - sources_.begin());
}

// A device may be registered once, since lookups go by its address; a second call throws
// std::logic_error. Sampling at once lets recompute() see a line that is already asserted.
void ExceptionUnit::addSource(Device &device, std::vector<std::pair<unsigned, uint32_t>> outputs) {
    if (sourceIndex(device) < sources_.size()) throw std::logic_error(device.name() + " is an interrupt source already");
    sources_.push_back(Source{&device, std::move(outputs), kNever});
    sample(sources_.back());
    recompute();
}

// The sources are sampled after the model's reset, so that lines their devices still assert reach
// the reset model before the closing recompute().
void ExceptionUnit::reset() {
    model_.reset();
    scs_.reset();
    handling_.clear();
    chosen_ = 0;
    sysTickNext_ = kNever;
    for (Source &source : sources_) sample(source);
    recompute();
}

// The first masked sample drives the lines low and sets next to kNever; later ones return false at
// once, which lets accessed() skip recompute(). An unmasked sample clears quiet and reads the
// outputs again.
bool ExceptionUnit::sample(Source &source) {
    if (source.device->outputsMasked()) {
        if (source.quiet) return false;
        for (const auto &output : source.outputs) model_.setLine(output.second, false);
        source.next = kNever;
        source.quiet = true;
        return true;
    }
    source.quiet = false;
    for (const auto &[output, line] : source.outputs) {
        model_.setLine(line, source.device->interruptAsserted(output));
    }
    source.next = source.device->nextInterruptChange();
    return true;
}

// change_ becomes the soonest timed change. attention_ is the same, unless a pending exception
// could preempt the active ones: then it is 0 and already due. With a change due at 500 and such
// an exception held back by PRIMASK, change_ is 500 and attention_ is 0.
void ExceptionUnit::recompute() {
    // SysTick's exception is always enabled; a line counts once enabled.
    Picos next = sysTickNext_;
    for (const Source &source : sources_) {
        if (source.next >= next) continue;
        const bool enabled = std::any_of(source.outputs.begin(), source.outputs.end(),
                                         [this](const auto &output) { return lineEnabled(output.second); });
        if (enabled) next = source.next;
    }
    change_ = next;
    // A pending exception that the active ones do not hold back is taken
    // as soon as the masks allow: looked at on every block until then.
    if (model_.anyPendingEnabled()) {
        const uint32_t pending = model_.highestPending();
        // Compared with activePriority(), not executionPriority() as in service(), so an exception
        // held back just by a mask register still calls for attention.
        if (model_.groupPriority(model_.priority(pending)) < model_.activePriority()) next = 0;
    }
    if (next == attention_) return;
    attention_ = next;
    if (attentionListener_) attentionListener_(next);
}

void ExceptionUnit::accessed(const Device &device) {
    if (&device == &scs_) {
        sysTickNext_ = scs_.sysTick().nextPend();
    } else {
        // A block's access changes its own lines and next alone. Accesses
        // come in runs to one block: the last one's source is looked at
        // first.
        if (lastAccessed_ >= sources_.size() || sources_[lastAccessed_].device != &device) {
            const size_t found = sourceIndex(device);
            if (found == sources_.size()) return;
            lastAccessed_ = found;
        }
        if (!sample(sources_[lastAccessed_])) return;
    }
    recompute();
}

// A lower number is more urgent, and the strict comparison keeps an equal group priority from
// preempting. If nothing can be taken, recompute() sets the next time to look; otherwise chosen_
// waits for takePending().
bool ExceptionUnit::service() {
    const Picos now = clock_.now();
    for (Source &source : sources_) {
        if (source.next <= now) sample(source);
    }
    if (sysTickNext_ <= now) {
        scs_.sysTick().update();
        sysTickNext_ = scs_.sysTick().nextPend();
    }
    const uint32_t pending = model_.highestPending();
    if (pending && model_.groupPriority(model_.priority(pending)) < model_.executionPriority()) {
        chosen_ = pending;
        return true;
    }
    chosen_ = 0;
    recompute();
    return false;
}

// HardFault has priority -1 and can be entered while the execution priority is 0 or more. At -1
// (HardFault or FAULTMASK) or -2 (NMI) it cannot, and lockup becomes true. lockup is written just
// on the escalation path, so callers set it first.
Exception ExceptionUnit::resolve(Exception raised, bool &lockup) const {
    const int execution = model_.executionPriority();
    if (configurable(raised) && model_.enabled(number(raised)) &&
        model_.groupPriority(model_.priority(number(raised))) < execution) {
        return raised;
    }
    lockup = !(-1 < execution);
    return Exception::HardFault;
}

// Parks PC at kLockupAddress and hands the fault out with the status registers as they now stand.
// The Outcome's cycles stay 0, so enter() fills in its own count afterwards.
ExceptionUnit::Outcome ExceptionUnit::lockup(Fault fault) {
    Outcome out;
    out.lockup = true;
    fault.cause += ": the core locks up at " + hex32(kLockupAddress);
    fault.status = scb().status();
    cpu_.setReg(Reg::PC, kLockupAddress);
    out.fault = std::move(fault);
    return out;
}

ExceptionUnit::Outcome ExceptionUnit::takeFault(Fault fault, uint32_t returnAddress) {
    const Exception raised = fault.raised != Exception::None ? fault.raised : fault.taken;
    bool locks = false;
    const int execution = model_.executionPriority();
    // CCR.BFHFNMIGN: at priority -1 or -2 a load's or store's bus fault is
    // ignored and the instruction completes (a load's register unchanged).
    if (raised == Exception::BusFault && execution < 0 && model_.controls().ignoreBusFaults &&
        (fault.cfsr & fsr::kPreciserr) && fault.address && returnAddress == fault.pc) {
        uint8_t first[2] = {};
        cpu_.readMemory(fault.pc, first);
        // The faulting instruction is stepped over by its own length, and the empty Outcome says
        // that nothing was entered.
        cpu_.setReg(Reg::PC, fault.pc + (isThumb32(halfwordAt(first)) ? 4 : 2));
        return {};
    }
    const uint32_t current = model_.current();
    const Exception target = resolve(raised, locks);
    fault.taken = target;
    if (target != raised) {
        fault.raised = raised;
        fault.hfsr |= fsr::kForced;
    }
    // The target and FORCED must be set before this, and status read after it, so that the
    // registers and the report both include this fault.
    scb().recordFault(fault);
    fault.status = scb().status();
    if (locks) {
        fault.cause += "; " + lockupReason(execution, current);
        return lockup(std::move(fault));
    }
    return enter(number(target), returnAddress, std::nullopt, std::move(fault));
}

ExceptionUnit::Outcome ExceptionUnit::takePending(uint32_t pc) {
    const uint32_t exception = chosen_;
    chosen_ = 0;
    if (!exception) return {};
    return enter(exception, pc, std::nullopt, std::nullopt);
}

// With chainedOn set, the first round reuses the frame already on the stack. fault is the reason
// for the entry, empty for a pending exception. out.fault keeps the first fault, while handling_
// gets the one each handler was entered for.
ExceptionUnit::Outcome ExceptionUnit::enter(uint32_t exception, uint32_t returnAddress,
                                            std::optional<uint32_t> chainedOn, std::optional<Fault> fault) {
    Outcome out;
    bool chained = chainedOn.has_value();
    uint32_t excReturn = chainedOn.value_or(0);
    // Each round enters one exception; what its entry raises is the next
    // round's, until one enters cleanly or the core locks up.
    for (unsigned round = 0;; ++round) {
        const uint32_t sp = cpu_.reg(Reg::SP);
        const ExceptionModel::Entry entry =
            chained ? model_.enterChained(exception, excReturn) : model_.enter(exception, returnAddress);
        out.cycles += entry.cycles;
        if (fault) {
            handling_[exception] = *fault;
            if (!out.fault) out.fault = fault;
        } else {
            // An entry without a fault drops a record left by an earlier use of the same
            // exception, so faultBeingHandled() does not report an old fault.
            handling_.erase(exception);
        }
        Fault derived;
        derived.pc = fault ? fault->pc : returnAddress;
        Exception raised = Exception::None;
        if (!entry.vectorRead) {
            raised = Exception::HardFault;
            derived.hfsr = fsr::kVecttbl;
            derived.cause = "the vector of " + exceptionLabel(exception) + " at " +
                            hex32(model_.controls().vtor + 4 * exception) + " cannot be read";
            chained = true;
            // It is the vector that failed, so HardFault is chained on the present frame through
            // the EXC_RETURN now in LR.
            excReturn = cpu_.reg(Reg::LR);
        } else if (entry.stackFault) {
            raised = Exception::BusFault;
            derived.cfsr = entry.stackFault;
            derived.cause = "the exception frame of " + exceptionLabel(exception) + " below " + hex32(sp) +
                            " is outside SRAM (stacking error)";
            chained = false;
        } else if (!(entry.handler & 1)) {
            raised = Exception::UsageFault;
            derived.cfsr = fsr::kInvstate;
            derived.pc = entry.handler;
            derived.cause = "the vector of " + exceptionLabel(exception) + " is " + hex32(entry.handler) +
                            ", without the Thumb bit (invalid state)";
            if (entry.handler == 0) derived.cause = "the vector table has no " + exceptionLabel(exception) + " handler";
            chained = false;
        } else {
            return out;
        }
        // Read after the entry, so it includes the exception just entered: a HardFault whose
        // handler address lacks the Thumb bit stands at -1 here, and resolve() reports a lock-up.
        const int execution = model_.executionPriority();
        bool locks = round >= 8;
        const Exception target = raised == Exception::HardFault ? (locks = locks || !(-1 < execution), raised)
                                                                : resolve(raised, locks);
        derived.taken = target;
        if (target != raised) {
            derived.raised = raised;
            derived.hfsr |= fsr::kForced;
        }
        scb().recordFault(derived);
        derived.status = scb().status();
        // Where the failed entry left the core is the return address of the next one, should that
        // stack a new frame.
        returnAddress = cpu_.reg(Reg::PC);
        if (locks) {
            // The first fault is what went wrong; what its entry raised says
            // why the core cannot go on.
            Fault first = out.fault ? *out.fault : derived;
            if (out.fault) first.cause += "; then " + derived.cause;
            first.cause += "; " + lockupReason(execution, model_.current());
            first.cfsr |= derived.cfsr;
            first.hfsr |= derived.hfsr;
            Outcome locked = lockup(std::move(first));
            locked.cycles = out.cycles;
            return locked;
        }
        if (!out.fault) out.fault = derived;
        exception = number(target);
        fault = derived;
    }
}

ExceptionUnit::Outcome ExceptionUnit::exceptionReturn(uint32_t excReturn) {
    const ExceptionModel::Return result = model_.exceptionReturn(excReturn);
    Outcome out;
    out.cycles = result.cycles;
    switch (result.kind) {
        case ExceptionModel::Return::Kind::Returned: {
            handling_.erase(result.returned);
            out.toThread = result.toThread;
            if (result.thumbClear) {
                // The return itself is complete, so this is a new fault at the resumed address,
                // and takeFault() may escalate it. The cost of the return is added to it.
                Outcome fault = takeFault(
                    [&] {
                        Fault f;
                        f.raised = Exception::UsageFault;
                        f.cfsr = fsr::kInvstate;
                        f.pc = result.resumeAt;
                        f.cause = "invalid state: the return from " + exceptionLabel(result.returned) +
                                  " unstacked an xPSR with the Thumb bit clear";
                        return f;
                    }(),
                    result.resumeAt);
                fault.cycles += out.cycles;
                return fault;
            }
            return out;
        }
        case ExceptionModel::Return::Kind::TailChained: {
            handling_.erase(result.returned);
            // The frame stays on the stack; the next handler gets the same EXC_RETURN in place of
            // a return address.
            Outcome chained = enter(result.chained, 0, excReturn, std::nullopt);
            chained.cycles += ExceptionModel::kTailChainCycles;
            return chained;
        }
        case ExceptionModel::Return::Kind::Invalid:
        case ExceptionModel::Return::Kind::UnstackFault: {
            // A refused return may leave the exception active; its fault record is then kept,
            // since its handler has not ended.
            if (!model_.active(result.returned)) handling_.erase(result.returned);
            Fault fault;
            fault.pc = cpu_.reg(Reg::PC);
            const std::string from = "the return from " + exceptionLabel(result.returned) + " by " +
                                     hex32(excReturn);
            if (result.kind == ExceptionModel::Return::Kind::Invalid) {
                fault.raised = Exception::UsageFault;
                fault.cfsr = fsr::kInvpc;
                fault.cause = "invalid exception return: " + from + " is " + result.why;
            } else {
                fault.raised = Exception::BusFault;
                fault.cfsr = fsr::kUnstkerr;
                fault.address = result.address;
                fault.cause = from + " cannot unstack its frame: " + hex32(result.address) +
                              " is outside SRAM (unstacking error)";
            }
            bool locks = false;
            const int execution = model_.executionPriority();
            const uint32_t current = model_.current();
            // Escalation is worked out here and not by takeFault(), because the new exception must
            // chain on the existing frame, while takeFault() enters without chaining.
            const Exception target = resolve(fault.raised, locks);
            fault.taken = target;
            if (target != fault.raised) fault.hfsr |= fsr::kForced;
            scb().recordFault(fault);
            fault.status = scb().status();
            if (locks) {
                fault.cause += "; " + lockupReason(execution, current);
                return lockup(std::move(fault));
            }
            // Taken on the frame that is still there, LR the same EXC_RETURN.
            Outcome taken = enter(number(target), 0, excReturn, std::move(fault));
            taken.cycles += out.cycles;
            return taken;
        }
    }
    return out;
}

// The pointer leads into handling_, so it holds until that exception is entered again or returns,
// or the unit is reset or restored.
const Fault *ExceptionUnit::faultBeingHandled(uint32_t exception) const {
    const auto found = handling_.find(exception);
    return found != handling_.end() ? &found->second : nullptr;
}

// The event register is tested for WFE alone, and the test consumes it. Priority ignores PRIMASK,
// so an interrupt held back by PRIMASK still ends the sleep, though service() does not take it
// yet.
bool ExceptionUnit::wakes(bool wfe) {
    if (wfe && model_.consumeEvent()) return true;
    const uint32_t pending = model_.highestPending();
    return pending && model_.groupPriority(model_.priority(pending)) < model_.executionPriorityIgnoringPrimask();
}

// Sources count here whether or not their lines are enabled, unlike in recompute(); a change that
// wakes nothing sends sleep() round its loop again.
Picos ExceptionUnit::nextWake() const {
    Picos next = sysTickNext_;
    for (const Source &source : sources_) next = std::min(next, source.next);
    return next;
}

// With the clock at 100, a next change at 250 and until at 1000, asleep grows by 150 and the loop
// samples at 250. With until at 200 it grows by 100 and Later is returned, PC untouched.
ExceptionUnit::Sleep ExceptionUnit::sleep(bool wfe, uint32_t, uint32_t resumeAt, Picos until, bool idle,
                                          Picos &asleep) {
    sysTickNext_ = scs_.sysTick().nextPend();
    for (;;) {
        const Picos now = clock_.now();
        for (Source &source : sources_) {
            if (source.next <= now) sample(source);
        }
        if (sysTickNext_ <= now) {
            scs_.sysTick().update();
            sysTickNext_ = scs_.sysTick().nextPend();
        }
        if (wakes(wfe)) {
            cpu_.setReg(Reg::PC, resumeAt);
            recompute();
            return Sleep::Woken;
        }
        Picos next = nextWake();
        if (next == kNever) {
            if (!idle) return Sleep::Never;
            next = until;
        }
        next = std::max(next, now + 1);  // a model's next change is after now
        if (next >= until) {
            if (until > now) asleep += until - now;
            clock_.advanceTo(until);
            recompute();
            return Sleep::Later;
        }
        asleep += next - now;
        clock_.advanceTo(next);
    }
}

}  // namespace boardsim

namespace boardsim {

ExceptionUnit::Saved ExceptionUnit::save() {
    Saved saved;
    // Times are saved by position in sources_, so a restore fits a unit whose devices were added
    // in the same order.
    for (const Source &source : sources_) saved.next.push_back(source.next);
    saved.sysTickNext = sysTickNext_;
    saved.attention = attention_;
    saved.change = change_;
    saved.chosen = chosen_;
    saved.handling = handling_;
    StateArchive archive = StateArchive::saving(saved.model);
    model_.keepState(archive);
    return saved;
}

// quiet is not part of Saved. Left set, it would let sample() return early for a masked device
// without driving its restored lines low.
void ExceptionUnit::restore(const Saved &saved) {
    for (size_t i = 0; i < sources_.size() && i < saved.next.size(); ++i) {
        sources_[i].next = saved.next[i];
        sources_[i].quiet = false;  // sampled in full at the next access
    }
    sysTickNext_ = saved.sysTickNext;
    attention_ = saved.attention;
    change_ = saved.change;
    chosen_ = saved.chosen;
    handling_ = saved.handling;
    StateArchive archive = StateArchive::restoring(saved.model);
    model_.keepState(archive);
}

}  // namespace boardsim
