// The core's exception model, as the ARMv7-M architecture describes it: the
// pending, active and enabled state and the priority of each of the 155
// exceptions (16 system ones, the chip's 139 interrupt lines), the
// execution priority under PRIMASK, FAULTMASK and BASEPRI, the choice of
// the pending exception to take, and exception entry and return on the core
// (stacking on the main or the process stack, the basic and the extended
// frame, the alignment word, lazy floating-point preservation, EXC_RETURN,
// tail-chaining).
//
// What the board decides around it (when to look, what a fault escalates
// to, the diagnosis) is board/exception_unit.*; the registers that show this
// state are the SCS models (chip/devices/scb, nvic, systick).
#pragma once

#include <array>
#include <bitset>
#include <cstdint>
#include <functional>
#include <optional>

#include "core/exceptions.h"
#include "core/state.h"

namespace boardsim {

class Cpu;

// Priorities: Reset -3, NMI -2, HardFault -1 (fixed), configurable ones
// 0..255 of which the chip implements the top 3 bits; the thread runs at
// kThreadPriority, below them all.
constexpr int kThreadPriority = 256;
constexpr uint32_t kPriorityBits = 3;
constexpr uint8_t kPriorityMask = static_cast<uint8_t>(0xFF << (8 - kPriorityBits));  // 0xE0

class ExceptionModel {
public:
    // Whether a frame word may be stacked at or unstacked from `address`
    // (memory that takes a store); anything else is a bus error.
    using Stackable = bool (*)(uint32_t address, uint32_t size);

    ExceptionModel(Cpu &cpu, Stackable stackable);

    // The state at reset: nothing pending or active, priorities 0,
    // interrupts disabled, VTOR 0, FPCCR 0xC0000000.
    void reset();
    // Hears every change that may make an exception takeable or not
    // (pending, enabled, priority, PRIGROUP).
    void setChangeListener(std::function<void()> listener) { changed_ = std::move(listener); }

    // --- The state the SCS registers show ------------------------------------
    bool pending(uint32_t number) const { return number < kExceptionCount && pending_[number]; }
    bool active(uint32_t number) const { return number < kExceptionCount && active_[number]; }
    // Interrupt lines: the NVIC's enable bit. MemManage, BusFault, UsageFault:
    // SHCSR's enable. DebugMonitor: never (DEMCR is not modelled). The rest:
    // always.
    bool enabled(uint32_t number) const;
    void setPending(uint32_t number, bool on);
    void setActive(uint32_t number, bool on);
    void setEnabled(uint32_t number, bool on);
    // An interrupt line's input. Level-sensitive: the line is pending while
    // asserted and not active, again once its handler returns with it still
    // asserted, and clearing its pending bit while asserted pends it again.
    void setLine(uint32_t line, bool asserted);
    bool lineAsserted(uint32_t line) const { return line < kInterruptLines && asserted_[line]; }
    // The 8-bit priority field (low bits read as zero) of a configurable
    // exception; -3..-1 for the fixed ones through priority().
    uint8_t priorityField(uint32_t number) const { return number < kExceptionCount ? field_[number] : 0; }
    void setPriorityField(uint32_t number, uint8_t value);
    int priority(uint32_t number) const;
    uint32_t prigroup() const { return prigroup_; }
    void setPrigroup(uint32_t value);

    // The controls of CCR, SCR and the vector table offset.
    struct Controls {
        bool stackAlign = true;         // CCR.STKALIGN: frames 8-byte aligned
        bool nonBaseThread = false;     // CCR.NONBASETHRDENA
        bool ignoreBusFaults = false;   // CCR.BFHFNMIGN: at priority -1 and -2, data bus faults are ignored
        bool sleepOnExit = false;       // SCR.SLEEPONEXIT
        bool sevOnPend = false;         // SCR.SEVONPEND
        uint32_t vtor = 0;
    };
    Controls &controls() { return controls_; }
    const Controls &controls() const { return controls_; }

    // FPCCR, FPCAR, FPDSCR.
    // The model's state for the board's snapshots.
    void keepState(StateArchive &state) {
        state(pending_, active_, enabled_, asserted_, field_, prigroup_, pendingEnabled_, controls_, fpccr_,
              fpcar_, event_);
    }
    uint32_t fpccr() const { return fpccr_; }
    void setFpccr(uint32_t value) { fpccr_ = value; }
    uint32_t fpcar() const { return fpcar_; }
    void setFpcar(uint32_t value) { fpcar_ = value & ~7u; }
    bool lazyPending() const { return (fpccr_ & fpccr::kLspact) != 0; }

    // The event register WFE waits on: set by SEV, exception entry and
    // return, and with SEVONPEND by an interrupt becoming pending.
    bool event() const { return event_; }
    void setEvent() { event_ = true; }
    bool consumeEvent() {
        const bool was = event_;
        event_ = false;
        return was;
    }

    // --- Priorities -------------------------------------------------------------
    // The group priority of a priority under PRIGROUP (its subpriority bits
    // cleared); the fixed negative ones stand.
    int groupPriority(int priority) const;
    // The highest group priority of the active exceptions, kThreadPriority
    // when none is.
    int activePriority() const;
    // With the masks: PRIMASK boosts to 0, FAULTMASK to -1, a non-zero
    // BASEPRI to its group priority.
    int executionPriority() const;
    // The same without PRIMASK (what a WFI wakes for).
    int executionPriorityIgnoringPrimask() const;
    // The pending and enabled exception of the highest priority (the lowest
    // value, then the lowest number); 0 when none.
    uint32_t highestPending() const;
    bool anyPendingEnabled() const { return pendingEnabled_ != 0; }
    uint32_t activeCount() const { return static_cast<uint32_t>(active_.count()); }
    // The exception the core is in (IPSR), 0 in thread mode.
    uint32_t current() const;

    // --- Entry and return ------------------------------------------------------
    struct Entry {
        bool vectorRead = true;     // false: the vector could not be read (VECTTBL)
        uint32_t handler = 0;       // the vector, Thumb bit included
        uint32_t stackFault = 0;    // STKERR when a frame word could not be stacked
        uint32_t cycles = 0;        // what entry costs the core
    };
    // Stacks the frame of the running context on its stack (PSP in thread
    // mode with CONTROL.SPSEL set, MSP otherwise), with the alignment word
    // under CCR.STKALIGN and, with CONTROL.FPCA set, room for s0-s15 and
    // FPSCR (stacked now, or reserved for later with FPCCR.LSPEN); then
    // enters the handler: LR the EXC_RETURN for that frame, IPSR the
    // exception, CONTROL.SPSEL and FPCA clear, the exception active and no
    // longer pending, pc the vector.
    Entry enter(uint32_t number, uint32_t returnAddress);
    // Enters the handler without stacking, the frame already there (a
    // tail-chain, or a fault an exception return raises): LR `excReturn`.
    Entry enterChained(uint32_t number, uint32_t excReturn);

    struct Return {
        enum class Kind {
            Returned,      // the context of the frame runs again at `resumeAt`
            TailChained,   // `chained`'s handler runs instead, on the same frame
            Invalid,       // INVPC: an EXC_RETURN or stacked IPSR the return refuses
            UnstackFault,  // UNSTKERR: a frame word could not be unstacked
        };
        Kind kind = Kind::Returned;
        uint32_t returned = 0;        // the exception returned from
        uint32_t chained = 0;
        uint32_t resumeAt = 0;
        bool toThread = false;
        bool thumbClear = false;      // the stacked xPSR has T clear: INVSTATE next
        uint32_t address = 0;         // the frame word that failed
        const char *why = "";         // for Invalid
        uint32_t cycles = 0;
    };
    // An exception return by `excReturn` from the handler running now.
    Return exceptionReturn(uint32_t excReturn);

    // Stacks the floating-point state lazy preservation reserved room for
    // (FPCAR), clearing LSPACT. Returns the first address that could not
    // take a word (LSPERR), if any.
    std::optional<uint32_t> preserveFpState();

    // The Cortex-M4's documented cycles (the architecture leaves them open).
    static constexpr uint32_t kEntryCycles = 12;
    static constexpr uint32_t kReturnCycles = 10;
    static constexpr uint32_t kTailChainCycles = 6;

private:
    void recount();
    void notify() {
        if (changed_) changed_();
    }
    void deactivate(uint32_t number);
    // The vector of `number` from the table VTOR points at.
    bool readVector(uint32_t number, uint32_t &handler) const;
    void takeHandler(uint32_t number, uint32_t handler, uint32_t xpsr);

    Cpu &cpu_;
    Stackable stackable_;
    std::function<void()> changed_;
    std::bitset<kExceptionCount> pending_;
    std::bitset<kExceptionCount> active_;
    std::bitset<kExceptionCount> enabled_;
    std::bitset<kInterruptLines> asserted_;
    std::array<uint8_t, kExceptionCount> field_{};
    uint32_t prigroup_ = 0;
    uint32_t pendingEnabled_ = 0;  // how many are pending and enabled
    Controls controls_;
    uint32_t fpccr_ = fpccr::kReset;
    uint32_t fpcar_ = 0;
    bool event_ = false;
};

}  // namespace boardsim
