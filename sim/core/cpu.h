// The processor core: Unicorn's Cortex-M4 in Thumb mode, wrapped once.
// Nothing else in the simulator includes unicorn.h; the engine's own
// exception numbers and error codes end here and leave as CpuStop::Kind.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

struct uc_struct;
struct uc_context;

// Defined when the build runs under AddressSanitizer and its leak checker.
#if defined(__SANITIZE_ADDRESS__)
#define BOARDSIM_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define BOARDSIM_ADDRESS_SANITIZER 1
#endif
#endif

namespace boardsim {

enum class Reg {
    R0, R1, R2, R3, R4, R5, R6, R7, R8, R9, R10, R11, R12, SP, LR, PC,
    XPSR, MSP, CONTROL, FPSCR, PSP, PRIMASK, BASEPRI, FAULTMASK,
};

enum Permission : unsigned { kRead = 1, kWrite = 2, kExec = 4 };

// Why a run of the core ended.
struct CpuStop {
    enum class Kind {
        Requested,             // stop() was called, or the chunk ended
        BusError,              // a data access with nothing behind it, or one a device refused
        WriteProtected,        // store to read-only memory
        FetchError,            // instruction fetch from an address with no executable memory
        ExecuteNever,          // instruction fetch from a region that never executes
        UndefinedInstruction,  // `address` is where the engine left pc (see faults.h)
        InvalidState,          // execution with the Thumb bit clear; `address` is the target
        Unaligned,             // an access the core requires aligned (exclusives)
        NoCoprocessor,
        SupervisorCall,        // `address` is the instruction after the svc
        Breakpoint,
        ExceptionReturn,       // a branch to an EXC_RETURN value; `address` is that value
        Halted,                // the core went to sleep (wfi); `address` is the next instruction
        CheckFailed,           // an instruction check refused the instruction at `address`
        Other,                 // another engine exception; `engineMessage` says which
    };
    Kind kind = Kind::Requested;
    uint32_t address = 0;   // the faulting data or fetch address, or the pc
    unsigned size = 0;
    bool write = false;
    std::string engineMessage;
};

// The engine could not get the memory it asked for (host memory exhausted
// or capped). A std::bad_alloc, so callers handle every allocation failure
// alike.
class CpuOutOfMemory : public std::bad_alloc {
public:
    const char *what() const noexcept override { return "the CPU engine ran out of memory"; }
};

class Cpu {
public:
    // Plain function and context rather than std::function: it runs for
    // every block the core executes.
    using BlockHook = void (*)(void *context, uint32_t address, uint32_t size);
    // Runs before an instruction that has a check; false refuses it (the run
    // ends with Kind::CheckFailed before the instruction executes).
    using CheckHook = bool (*)(void *context, uint32_t address);
    using MmioRead = std::function<uint32_t(uint32_t offset, unsigned size)>;
    using MmioWrite = std::function<void(uint32_t offset, uint32_t value, unsigned size)>;

    // A core on an engine a closed core left, emptied, or on a new one.
    // Cores given the same non-zero `affinity` take the engine the last of
    // them closed on where it is idle, so the code it translated from bytes
    // that are the same again is kept; a few engines are kept for different
    // affinities (a fuzzer's inputs of different kinds, one after another).
    // The core behaves the same on any engine.
    explicit Cpu(uint64_t affinity = 0);  // throws CpuOutOfMemory, or std::runtime_error for other engine errors
    ~Cpu();
    // Closes the engines kept for reuse, giving their memory back.
    static void closeIdleEngines();
    Cpu(const Cpu &) = delete;
    Cpu &operator=(const Cpu &) = delete;

    // Memory reads as `blank` bytes once mapped (erased flash: 0xFF). Host
    // writes that may overwrite code go through writeMemory, so translated
    // code stays in step.
    void mapMemory(uint32_t address, uint32_t size, unsigned permissions, uint8_t blank = 0);
    // The same for memory that mostly holds data, mapped after the memory
    // that holds code: stores to it stay on the engine's cheaper path (see
    // cpu.cpp). It reads as zero once mapped.
    void mapDataMemory(uint32_t address, uint32_t size, unsigned permissions);
    void mapMmio(uint32_t address, uint32_t size, MmioRead read, MmioWrite write);
    // The same, mapped the first time the guest touches it: the engine's
    // look-up of an access's region grows with the regions mapped, so a
    // region the guest rarely uses (the bit-band aliases) costs every other
    // access nothing until then.
    // A host access (a debugger's) maps it too.
    void mapMmioOnFirstUse(uint32_t address, uint32_t size, MmioRead read, MmioWrite write);

    // Host access to guest memory (no hooks, no protection).
    bool writeMemory(uint32_t address, std::span<const uint8_t> bytes);
    bool readMemory(uint32_t address, std::span<uint8_t> bytes) const;
    bool readWord(uint32_t address, uint32_t &value) const;
    bool writeWord(uint32_t address, uint32_t value);

    uint32_t reg(Reg r) const;
    void setReg(Reg r, uint32_t value);
    // s0-s31 of the floating-point unit.
    uint32_t floatReg(unsigned index) const;
    // The first `count` of r0-r3 in one call (a ROM operation's
    // arguments); the others are left as they are.
    void callArguments(std::array<uint32_t, 4> &args, unsigned count = 4) const;

    // Called at the start of every translated block, before it executes.
    void setBlockHook(BlockHook hook, void *context) {
        blockHook_ = hook;
        blockContext_ = context;
    }

    // Instruction checks: `hook` runs before each instruction given to
    // check(). A check the engine has no hook for yet, asked for from a
    // block hook, takes effect from the next run: the run stops before the
    // block executes, and the check is added and the block translated afresh
    // in between. One the engine kept from an earlier check acts at once.
    // clearChecks() ends them all.
    void setCheckHook(CheckHook hook, void *context) {
        checkHook_ = hook;
        checkContext_ = context;
    }
    void check(uint32_t address);
    void clearChecks();
    // The engine's checked instructions share at most this many code hooks.
    static constexpr size_t kMaxCheckRanges = 8;

    // Runs from `pc` (Thumb) until a hook calls stop() or the core faults.
    CpuStop run(uint32_t pc);
    // End the run. From a block hook: before the current block executes.
    // From a register access: at the start of the next block, so the
    // instruction that asked, and those after it in its block, complete and
    // none runs twice.
    void stop();
    bool stopping() const { return stopRequested_; }
    // From a block hook: end the run before the current block executes and
    // resume at `address` instead (a ROM stub whose return is taken here).
    void stopAt(uint32_t address);
    // A run that ends before the instruction at `address` executes, once
    // the core gets there (the board runs only the instructions of a block
    // that start before an interrupt is due). It holds for the next run
    // alone, reached or not. Asked for from a block hook, the board stops
    // the run before the block (stop()): the next run translates it afresh
    // with the stop in it. The run ends with Kind::Requested, pc at
    // `address`.
    void splitAt(uint32_t address) {
        splitNext_ = address & ~1u;
        splitStopped_ = running_;
    }
    // The address the running split ends the run at (odd: none).
    uint32_t split() const { return splitActive_; }
    // The last run ended for a split: before the block, to run it with the
    // split, or at the split. The run goes on from pc.
    bool splitStopped() const { return splitStopped_; }
    // From a register access only: the access fails as a bus error and the
    // run ends at once, with the faulting instruction not executed (the
    // instructions before it in its block have run).
    void refuseAccess(uint32_t address, unsigned size, bool write);

    // --- Debugging: breakpoints, watchpoints and single steps ---------------
    //
    // Breakpoints are code hooks on their address (and a check at the start
    // of each block, so a breakpoint on a block's first instruction stops
    // before the block hook sees it). A run that starts on a breakpoint runs
    // that instruction first: resuming from a breakpoint steps over it.
    // Watchpoints are memory hooks on their range, and while there is one a
    // code hook on every instruction follows which one runs (translations
    // are made again when the first comes and the last goes, so code
    // translated before has the hooks too). The instruction that made the
    // access completes, and the run stops before the next one: `pc` is that
    // next instruction, the stop's `instruction` the one that made the
    // access, and resuming runs nothing twice.
    enum class WatchKind { Write, Read, Access };
    struct DebugStop {
        enum class Kind { None, Breakpoint, Watchpoint, Step };
        Kind kind = Kind::None;
        uint32_t dataAddress = 0;  // the first watched byte that was accessed
        WatchKind watch = WatchKind::Write;
        uint32_t instruction = 0;  // a watchpoint's: the instruction that made the access
    };

    bool addBreakpoint(uint32_t address);     // false if there is one
    bool removeBreakpoint(uint32_t address);  // false if there was none
    bool addWatchpoint(uint32_t address, uint32_t length, WatchKind kind);
    bool removeWatchpoint(uint32_t address, uint32_t length, WatchKind kind);
    // An access made for the guest by the host (a ROM operation's store)
    // meets the watchpoints as the guest's own would: a hit stops the run at
    // the start of the next block, `instruction` being `site`.
    void hostAccess(uint32_t address, uint32_t size, bool write, uint32_t site);
    bool watching() const { return !watchpoints_.empty(); }
    // The core came to `pc` by an exception entry or return, not by a stop
    // at a breakpoint: a breakpoint there stops the next run before its
    // instruction runs, rather than being stepped over.
    void arrivedAt(uint32_t pc) { arrived_ = pc & ~1u; }
    // Runs the one instruction at `pc`; the run ends before the next one
    // (or its block) starts.
    CpuStop step(uint32_t pc);
    // Why the last run stopped for the debugger; Kind::None if it did not.
    const DebugStop &debugStop() const { return debugStop_; }
    // The start of the block the engine entered last (its block hook ran):
    // a stop inside it has run only part of it.
    uint32_t blockAddress() const { return blockAddress_; }
    // The floating-point registers d0-d15 (s0-s31 in pairs).
    uint64_t doubleReg(unsigned index) const;
    void setDoubleReg(unsigned index, uint64_t value);

    // --- Snapshots (board/history.h) ----------------------------------------
    //
    // The engine's whole register state, as bytes: core registers, the FPU
    // and the system registers (MSP/PSP, PRIMASK, BASEPRI, FAULTMASK,
    // CONTROL, xPSR). Between runs only. Restoring leaves no stop or skip of
    // the run before it behind.
    std::vector<uint8_t> saveContext() const;
    void restoreContext(const std::vector<uint8_t> &bytes);

private:
    struct Mmio {
        Cpu *cpu;
        MmioRead read;
        MmioWrite write;
    };
    struct LazyMmio {
        uint32_t address;
        uint32_t size;
        MmioRead read;
        MmioWrite write;
    };
    std::vector<LazyMmio> lazyMmio_;  // not mapped until first touched
    struct Engine;
    class EnginePool;
    struct CheckRange;
    // The core hooks and the check hooks get their engine.
    static void onBlock(uc_struct *uc, uint64_t address, uint32_t size, void *engine);
    static void onCheck(uc_struct *uc, uint64_t address, uint32_t size, void *engine);
    static bool onInvalid(uc_struct *uc, int type, uint64_t address, int size, int64_t value,
                          void *engine);
    static void onInterrupt(uc_struct *uc, uint32_t number, void *engine);
    static uint64_t onMmioRead(uc_struct *uc, uint64_t offset, unsigned size, void *context);
    // Maps the regions kept for a first use that [address, address + size)
    // meets; true if there was one.
    bool mapLazy(uint64_t address, uint64_t size);
    static void onMmioWrite(uc_struct *uc, uint64_t offset, unsigned size, uint64_t value,
                            void *context);
    void endNow(CpuStop stop);

    // Puts the instruction at `address` under a check hook: one of its own,
    // or, with kMaxCheckRanges in use, one of a range that takes it in; the
    // code newly under a hook is to be translated again.
    // hookCheckRanges() then adds the hooks of the ranges that changed.
    void coverCheck(uint32_t address);
    void hookCheckRanges();
    void dropRetranslated();

    // Takes over a region an earlier core left at exactly this place, with
    // these permissions and blank bytes; an MMIO region's callbacks are given
    // to be set.
    bool claim(uint32_t address, uint32_t size, unsigned permissions, uint8_t blank,
               Mmio **callbacks = nullptr);
    // Unmaps what earlier cores left that this one has not claimed (before
    // the first run or host access).
    void releaseUnclaimed() const;
    void mapRam(uint32_t address, uint32_t size, unsigned permissions, uint8_t blank,
                bool apartFromCode);
    // Host stores into a region's bytes (`host`, the region at `base`) at
    // `offset`; flushStores() then drops the code translated from what
    // changed.
    void store(uint8_t *host, uint32_t base, uint32_t offset, std::span<const uint8_t> bytes) const;
    // store() for fewer bytes than it compares at a time (a ROM operation's
    // word, a debugger's bytes): the changed range is found straight away.
    void storeFew(uint8_t *host, uint32_t base, uint32_t offset, std::span<const uint8_t> bytes) const;
    void flushStores() const;
    // Bytes [begin, end) of the region at `base` changed: their code is to go.
    void noteChange(uint32_t base, uint32_t begin, uint32_t end) const;
    // Claimed memory reads as blank where this core has not written it.
    void blankPending() const;
    // Unmaps the unclaimed regions that overlap [address, address + size).
    void unmapOverlapping(uint32_t address, uint64_t size) const;

    Engine *engine_;
    uc_struct *uc_ = nullptr;
    BlockHook blockHook_ = nullptr;
    void *blockContext_ = nullptr;
    CheckHook checkHook_ = nullptr;
    void *checkContext_ = nullptr;
    std::vector<uint32_t> pendingChecks_;     // asked for during this run, hooks still to add
    mutable std::vector<std::pair<uint32_t, uint32_t>> retranslate_;  // ranges to drop after this run
    bool running_ = false;
    bool stopRequested_ = false;
    bool inAccess_ = false;     // inside a register access callback
    bool inBlockHook_ = false;
    bool stopAtBlock_ = false;  // a stop asked for inside a register access
    // Anything onBlock has to look at before the block hook: a stop asked
    // for inside an access or by a watchpoint, a single step, breakpoints.
    // One test per block while none is there (noteDuties()).
    bool blockDuties_ = false;
    void noteDuties() {
        blockDuties_ = stopAtBlock_ || stepping_ || !breakpoints_.empty();
    }
    bool blockDuties(uc_struct *uc, uint64_t address);
    mutable bool settled_ = false;  // the regions this core did not map are gone
    mutable bool pending_ = false;  // claimed pages still to read as blank
    // Bytes changed by host stores whose code is still to be dropped:
    // [changedBegin_, changedEnd_) of the region at changedBase_.
    mutable bool changed_ = false;
    mutable uint32_t changedBase_ = 0;
    mutable uint32_t changedBegin_ = 0;
    mutable uint32_t changedEnd_ = 0;
    uint32_t blockAddress_ = 0;         // the block about to run
    std::optional<uint32_t> resumeAt_;  // where a requested stop leaves the core
    CpuStop lastFault_;
    bool faulted_ = false;

    // Debugging.
    struct Watchpoint {
        uint32_t address;
        uint32_t length;
        WatchKind kind;
        size_t hook;
    };
    static void onBreakpoint(uc_struct *uc, uint64_t address, uint32_t size, void *self);
    static void onStepInstruction(uc_struct *uc, uint64_t address, uint32_t size, void *self);
    static void onWatch(uc_struct *uc, int type, uint64_t address, int size, int64_t value,
                        void *self);
    static void onWatchedInstruction(uc_struct *uc, uint64_t address, uint32_t size, void *self);
    static void onSplit(uc_struct *uc, uint64_t address, uint32_t size, void *self);
    std::vector<Watchpoint>::iterator findWatchpoint(uint32_t address, uint32_t length,
                                                     WatchKind kind);
    // Matches one access against the watchpoints; a hit waits for the
    // instruction to complete.
    void watchAccess(uint64_t address, uint64_t size, bool write, uint32_t instruction, bool atBlock);
    // The pending hit ends the run before `next` runs.
    void takeWatchHit(uint32_t next);
    // Adds or drops the code hook that follows the instructions, and makes
    // the translations of the memory this core maps again.
    void followInstructions(bool on);
    void debugHalt(DebugStop::Kind kind);
    CpuStop start(uint32_t pc);

    std::map<uint32_t, size_t> breakpoints_;  // address -> engine hook
    std::vector<Watchpoint> watchpoints_;
    static constexpr uint32_t kNoAddress = 1;  // odd: never an instruction's address
    uint32_t skipBreakpoint_ = kNoAddress;     // the breakpoint a run starts on
    uint32_t arrived_ = kNoAddress;            // reached by an exception: not stepped over
    size_t instructionHook_ = 0;               // while there are watchpoints; 0: none
    uint32_t instruction_ = 0;                 // the instruction running, while watching
    bool watchHit_ = false;                    // an access met a watchpoint: stop after it
    bool watchHitAtBlock_ = false;             // ... at the next block (a host access)
    DebugStop pendingWatch_;
    uint32_t splitNext_ = kNoAddress;          // splitAt() for the next run
    uint32_t splitActive_ = kNoAddress;        // ... and in this one
    size_t splitHook_ = 0;
    bool splitStopped_ = false;
    size_t stepHook_ = 0;                      // 0: none installed
    std::set<uint32_t> stepped_;               // blocks translated with the step hook
    bool stepping_ = false;
    bool stepDone_ = false;
    DebugStop debugStop_;
};

}  // namespace boardsim
