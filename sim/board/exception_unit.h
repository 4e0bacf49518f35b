// The board's side of the exception model: when the core looks for an
// exception to take, the peripherals' interrupt lines into the NVIC, what a
// fault escalates to (or where the core locks up), exception entry and
// return between runs of the core, and sleep (WFI, WFE, SLEEPONEXIT).
//
// The block path asks one thing: is the clock at or past attentionAt()?
// That is kNever while nothing enabled is pending and no enabled line or
// SysTick can change by itself, so a board without interrupts pays one
// compare a block. A line is level-sensitive: it is sampled after every
// access to its block and when the clock reaches the block's
// nextInterruptChange(), not on every block.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "chip/devices/scs.h"
#include "chip/peripherals.h"
#include "core/exception_model.h"
#include "core/exceptions.h"

namespace boardsim {

class Cpu;
struct ElfImage;

class ExceptionUnit {
public:
    ExceptionUnit(Cpu &cpu, Clock &clock, const Peripherals &peripherals);

    // The unit's state, with the exception model's, for the board's
    // snapshots (the SCS's registers are the memory map's).
    struct Saved {
        std::vector<Picos> next;  // by source
        Picos sysTickNext = kNever;
        Picos attention = 0;
        Picos change = kNever;
        uint32_t chosen = 0;
        std::map<uint32_t, Fault> handling;
        std::vector<uint8_t> model;
    };
    Saved save();
    void restore(const Saved &saved);

    ExceptionModel &model() { return model_; }
    const ExceptionModel &model() const { return model_; }
    Scs &scs() { return scs_; }
    const Scb &scb() const { return scs_.scb(); }
    Scb &scb() { return scs_.scb(); }
    // Every exception state and SCS register at reset.
    void reset();

    // --- Looking for an exception to take ----------------------------------------
    Picos attentionAt() const { return attention_; }
    // The next moment an enabled line or SysTick may change by itself:
    // attentionAt() without "at once" for what is pending already (which
    // the masks may hold back while a time comes that is not).
    Picos changeAt() const { return change_; }
    // Hears every change of attentionAt().
    void setAttentionListener(std::function<void(Picos)> listener) { attentionListener_ = std::move(listener); }
    // At the start of a block, once the clock is at attentionAt(): samples
    // what is due and says whether an exception is to be taken before the
    // block runs (the board stops the core and calls takePending()).
    bool service();
    // A guest or ROM access to `device` has ended: its lines are sampled.
    void accessed(const Device &device);
    // Wires `device`'s interrupt outputs (output index, NVIC line) into the
    // NVIC; the constructor does it for every registry row present.
    void addSource(Device &device, std::vector<std::pair<unsigned, uint32_t>> outputs);
    // The exception service() chose; 0 if none.
    uint32_t chosen() const { return chosen_; }

    // --- Outcomes of entry, return and faults --------------------------------------
    struct Outcome {
        bool lockup = false;       // the core locked up: the run ends with `fault`
        std::optional<Fault> fault;  // a fault raised (for the diagnosis and the debugger)
        uint32_t cycles = 0;       // what entry and return cost the core
        bool toThread = false;     // an exception return to thread mode
    };
    // Takes the exception service() chose, the return address being `pc`.
    Outcome takePending(uint32_t pc);
    // A synchronous fault (or SVC, or BKPT) at `returnAddress`: taken as
    // itself, escalated to HardFault (FORCED) when its handler is disabled
    // or cannot preempt, or a lock-up when not even HardFault can.
    Outcome takeFault(Fault fault, uint32_t returnAddress);
    // A branch to an EXC_RETURN value in handler mode.
    Outcome exceptionReturn(uint32_t excReturn);
    // The fault whose handler runs in exception `number`, if any.
    const Fault *faultBeingHandled(uint32_t exception) const;

    // --- Sleep ---------------------------------------------------------------------
    enum class Sleep {
        Woken,    // an interrupt or event woke the core: pc is past the instruction
        Later,    // still asleep at `until`: pc stays on the instruction
        Never,    // nothing enabled can ever wake it
    };
    // WFI (or WFE, which an event register already set ends at once): time
    // moves straight to the next thing that can wake the core, up to
    // `until`. `idle` lets a sleep nothing can end last to `until` (a
    // debugger or a serial client may yet wake it). `asleep` adds the
    // simulated time slept.
    Sleep sleep(bool wfe, uint32_t address, uint32_t resumeAt, Picos until, bool idle, Picos &asleep);
    // An enabled interrupt line that a character from outside can assert
    // (UART0's).
    bool lineEnabled(uint32_t line) const { return model_.enabled(kFirstInterrupt + line); }

private:
    struct Source {
        Device *device;
        std::vector<std::pair<unsigned, uint32_t>> outputs;  // output index, NVIC line
        Picos next = kNever;
        // Its outputs were masked when last sampled: its lines are low and
        // next is kNever until a sample finds one unmasked.
        bool quiet = false;
    };
    // Brings the source's lines and next up to date; false when nothing
    // could have changed (masked before and still).
    bool sample(Source &source);
    size_t sourceIndex(const Device &device) const;  // sources_.size(): none
    void recompute();
    bool wakes(bool wfe);
    Picos nextWake() const;
    // Enters `number` (stacking, or chained on the frame of `excReturn`),
    // then whatever its entry raised.
    Outcome enter(uint32_t exception, uint32_t returnAddress, std::optional<uint32_t> chainedOn,
                  std::optional<Fault> fault);
    Exception resolve(Exception raised, bool &lockup) const;
    Outcome lockup(Fault fault);

    Cpu &cpu_;
    Clock &clock_;
    ExceptionModel model_;
    Scs scs_;
    std::vector<Source> sources_;  // one per device
    size_t lastAccessed_ = 0;      // the source of the last block accessed
    Picos sysTickNext_ = kNever;
    Picos attention_ = 0;
    Picos change_ = kNever;
    std::function<void(Picos)> attentionListener_;
    uint32_t chosen_ = 0;
    std::map<uint32_t, Fault> handling_;  // by exception number
};

}  // namespace boardsim
