#include "core/cpu.h"

#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>
#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstring>
#include <unordered_map>
#include <mutex>
#include <stdexcept>

#include "core/bytes.h"

// Code that stores into its own SRAM page again and again makes the engine
// (Unicorn 2.0.1) keep a bitmap of the page's translated code, which
// uc_close never frees: a leak inside the engine that no call of ours can
// avoid. LeakSanitizer lets that one engine frame through, in every program
// that links the core.
#ifdef BOARDSIM_ADDRESS_SANITIZER
extern "C" const char *__lsan_default_suppressions() {
    return "leak:tb_invalidate_phys_page_fast_arm\n";
}
#endif

// A patch around the engine (Unicorn 2.0.1, Debian 12's): every guest store
// to RAM takes its slow path, which builds a tree of the pages it would lock
// (allocating it and each node, then freeing them all) and locks none of
// them, as the engine takes no page locks at all. That tree was a fifth of
// the product's host time. The link (sim/CMakeLists.txt) sends the store
// path's calls (those from cputlb.c) here with `--wrap`: no tree, no lock;
// tb_invalidate_phys_page_fast, which drops the code a store hits, does not
// use the collection on this target. Upstream dropped the tree the same way
// after 2.0.1 (unicorn pull request 1838); this goes once the distribution's
// engine has that change.
struct page_collection;
extern "C" page_collection *__wrap_page_collection_lock_arm(uc_struct *, uint64_t, uint64_t) {
    return nullptr;
}
extern "C" void __wrap_page_collection_unlock_arm(page_collection *) {}

// A second patch around the engine, through the link (sim/CMakeLists.txt,
// `--wrap=mmap64`; the engine's buffer of translated code is its only
// caller): where that buffer goes. The engine's code generator calls its
// helpers (every load and store's slow path, the hooks) with a direct call
// when they are within 2 GiB of the code it writes, and otherwise through a
// constant pool, whose entries it keeps in a sorted list and compares with
// memcmp on every insertion. The engine leaves the buffer's place to the
// kernel, which puts it near the shared libraries, and that was near its
// code while the engine was one; linked into the program (a position-
// independent executable, loaded far from them), no helper is in reach and
// every call went through the pool. This asks for a place next to the
// program instead: below it, or above its heap with room for the heap to
// grow, and takes the kernel's choice where none of those is free. It goes
// when the engine places its buffer near its own code or is a shared
// library again.
extern "C" char __ehdr_start[];  // the program's first byte and its end
extern "C" char _end[];
extern "C" void *__real_mmap64(void *address, size_t size, int protection, int flags, int fd, off_t offset);
extern "C" void *__wrap_mmap64(void *address, size_t size, int protection, int flags, int fd, off_t offset) {
    if (address != nullptr || (protection & PROT_EXEC) == 0 || (flags & MAP_ANONYMOUS) == 0) {
        return __real_mmap64(address, size, protection, flags, fd, offset);
    }
    constexpr uintptr_t kAlign = uintptr_t{2} << 20;
    constexpr uintptr_t kHeapRoom = uintptr_t{512} << 20;
    // A call reaches 2 GiB; the buffer's first 128 MiB, more than an engine
    // writes before it closes, reach every helper from any of these places.
    constexpr uintptr_t kReach = (uintptr_t{2} << 30) - (uintptr_t{128} << 20);
    const auto low = reinterpret_cast<uintptr_t>(__ehdr_start);
    const auto high = reinterpret_cast<uintptr_t>(_end);
    const uintptr_t length = (size + kAlign - 1) & ~(kAlign - 1);
    const uintptr_t above = (std::max(high, reinterpret_cast<uintptr_t>(sbrk(0))) + kHeapRoom + kAlign - 1) & ~(kAlign - 1);
    const uintptr_t places[] = {low > length + kAlign ? (low - length - kAlign) & ~(kAlign - 1) : 0, above, above + length};
    for (const uintptr_t place : places) {
        const bool near = place != 0 && (place < low ? high - place : place - low) <= kReach;
        if (!near) continue;
        void *mapped = __real_mmap64(reinterpret_cast<void *>(place), size, protection, flags | MAP_FIXED_NOREPLACE, fd, offset);
        if (mapped == MAP_FAILED) continue;
        if (reinterpret_cast<uintptr_t>(mapped) == place) return mapped;
        munmap(mapped, size);  // a kernel without MAP_FIXED_NOREPLACE took the place for a hint
    }
    return __real_mmap64(address, size, protection, flags, fd, offset);
}

#ifdef BOARDSIM_ENGINE_DIRECT_MEMCMP
// The libFuzzer builds link the engine with its memcmp calls renamed to this
// (sim/CMakeLists.txt), which calls the C library's own, past the fuzzer's
// memcmp that records every call's bytes.
extern "C" int boardsim_engine_memcmp(const void *a, const void *b, size_t size) {
    using Memcmp = int (*)(const void *, const void *, size_t);
    static const auto library = reinterpret_cast<Memcmp>(dlsym(RTLD_NEXT, "memcmp"));
    if (library) return library(a, b, size);
    const auto *x = static_cast<const unsigned char *>(a);
    const auto *y = static_cast<const unsigned char *>(b);
    for (size_t i = 0; i < size; ++i) {
        if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
    }
    return 0;
}
#endif

namespace boardsim {

namespace {

int unicornReg(Reg r) {
    switch (r) {
        case Reg::R0: return UC_ARM_REG_R0;
        case Reg::R1: return UC_ARM_REG_R1;
        case Reg::R2: return UC_ARM_REG_R2;
        case Reg::R3: return UC_ARM_REG_R3;
        case Reg::R4: return UC_ARM_REG_R4;
        case Reg::R5: return UC_ARM_REG_R5;
        case Reg::R6: return UC_ARM_REG_R6;
        case Reg::R7: return UC_ARM_REG_R7;
        case Reg::R8: return UC_ARM_REG_R8;
        case Reg::R9: return UC_ARM_REG_R9;
        case Reg::R10: return UC_ARM_REG_R10;
        case Reg::R11: return UC_ARM_REG_R11;
        case Reg::R12: return UC_ARM_REG_R12;
        case Reg::SP: return UC_ARM_REG_SP;
        case Reg::LR: return UC_ARM_REG_LR;
        case Reg::PC: return UC_ARM_REG_PC;
        case Reg::XPSR: return UC_ARM_REG_XPSR;
        case Reg::MSP: return UC_ARM_REG_MSP;
        case Reg::PSP: return UC_ARM_REG_PSP;
        case Reg::PRIMASK: return UC_ARM_REG_PRIMASK;
        case Reg::BASEPRI: return UC_ARM_REG_BASEPRI;
        case Reg::FAULTMASK: return UC_ARM_REG_FAULTMASK;
        case Reg::CONTROL: return UC_ARM_REG_CONTROL;
        case Reg::FPSCR: return UC_ARM_REG_FPSCR;
    }
    return UC_ARM_REG_INVALID;
}

void require(uc_err err, const char *what) {
    if (err == UC_ERR_NOMEM) throw CpuOutOfMemory();
    if (err != UC_ERR_OK) {
        throw std::runtime_error(std::string(what) + ": " + uc_strerror(err));
    }
}

uint32_t unicornProt(unsigned permissions) {
    uint32_t prot = 0;
    if (permissions & kRead) prot |= UC_PROT_READ;
    if (permissions & kWrite) prot |= UC_PROT_WRITE;
    if (permissions & kExec) prot |= UC_PROT_EXEC;
    return prot;
}

// The engine's exception numbers, as its intr hook reports them.
enum EngineException : uint32_t {
    kEngineSvc = 2,
    kEnginePrefetchAbort = 3,  // fetch from a region that does not execute
    kEngineDataAbort = 4,      // on this core only the alignment check of exclusives
    kEngineBreakpoint = 7,
    kEngineExceptionExit = 8,  // a branch to an EXC_RETURN value
    kEngineNoCoprocessor = 17,
    kEngineInvalidState = 18,
    kEngineUnaligned = 22,
};

// Drops the translated code that holds [address, address + size). The
// engine reads the range as 64-bit variadic arguments.
void removeTranslation(uc_struct *uc, uint32_t address, uint32_t size = 4) {
    uc_ctl_remove_cache(uc, static_cast<uint64_t>(address), static_cast<uint64_t>(address) + size);
}

// Offsets of RAM the engine files its translated code under together, and
// a guest address that nothing maps (external RAM's, which this chip lacks).
constexpr uint32_t kCodeChunk = 1u << 20;
constexpr uint32_t kSpacerAddress = 0x60000000;
// The engine's page, the unit of its bookkeeping of translated code.
constexpr uint32_t kTranslationPage = 1024;
// The engine places each RAM region of ours at the lowest offset of its own
// RAM past the regions before it, rounded up to this (64 pages).
constexpr uint64_t kRamAlignment = uint64_t{64} * kTranslationPage;

constexpr uint64_t roundUp(uint64_t value, uint64_t unit) { return (value + unit - 1) / unit * unit; }

// The engine sets up a translation buffer of this size when it starts, and
// when the host cannot give it the space it prints a line and exits the
// process. Asking for the same address space first turns that into an
// error we report.
constexpr size_t kEngineTranslationBuffer = size_t{1} << 30;

// Whether `size` bytes are the same at `a` and `b`, by the C library's
// memcmp: in the libFuzzer builds reached directly, past the fuzzer's
// memcmp, which records the bytes of every call that finds a difference as
// a hint for its mutations (here bytes of the memory a board writes, which
// say nothing about the input).
bool sameBytes(const uint8_t *a, const uint8_t *b, size_t size) {
#ifdef BOARDSIM_ENGINE_DIRECT_MEMCMP
    return boardsim_engine_memcmp(a, b, size) == 0;
#else
    return std::memcmp(a, b, size) == 0;
#endif
}

void requireTranslationSpace() {
    void *space = mmap(nullptr, kEngineTranslationBuffer, PROT_NONE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (space == MAP_FAILED) throw CpuOutOfMemory();
    munmap(space, kEngineTranslationBuffer);
}

}  // namespace

// A code hook over checked instructions. The engine looks through all its
// code hooks for each instruction it translates and for each hooked one it
// runs, so the checks share a few: a range takes in the instructions between
// the checked ones it covers, which call back too and are let pass.
struct Cpu::CheckRange {
    uint32_t begin;  // the first and last instruction it covers
    uint32_t end;
    uc_hook hook;    // 0: to be added
};

// An engine and what it keeps between the cores that use it: its memory
// regions (mapped once, emptied for the next core) and the core hooks, whose
// callbacks find the core using it here.
struct Cpu::Engine {
    struct Region {
        uint32_t address;
        uint32_t size;
        unsigned permissions;
        uint8_t blank;                    // what a byte reads as until written
        std::unique_ptr<Mmio> callbacks;  // an MMIO region's
        std::unique_ptr<uint8_t[]> host;  // a memory region's bytes
        bool claimed;                     // mapped by the core using the engine
        // The bytes host writes may have changed since the region was last
        // all blank; the guest may change any byte it can write.
        uint32_t dirtyBegin = 0;
        uint32_t dirtyEnd = 0;
        std::vector<bool> pending;  // by page: to read as blank, not yet written
        // The pages that may be pending, so that blanking looks at no others.
        uint32_t pendingBegin = 0;
        uint32_t pendingEnd = 0;
    };
    uc_struct *uc = nullptr;
    uc_context *reset = nullptr;  // the registers as the engine opened
    Cpu *cpu = nullptr;           // the core using it; none while it waits
    unsigned uses = 0;            // cores it has served
    uint64_t affinity = 0;        // the last core's (Cpu::Cpu); 0: none
    uint64_t lastGiven = 0;       // when it last went idle, in gives
    std::vector<Region> regions;
    // The checked instructions, by address, each with the turn of checks it
    // was asked for in. A check stays with the engine, so code translated
    // with its hook stays valid for later cores; it acts only in the turn it
    // was last asked for in, `checkTurn`, which is the core's until it
    // clears its checks or closes: a new turn ends every check at once,
    // however many the engine keeps.
    std::unordered_map<uint32_t, uint64_t> checks;
    uint64_t checkTurn = 1;
    std::vector<CheckRange> checkRanges;  // in address order, apart; at most kMaxCheckRanges
    // Where the engine's RAM ends, as our regions (and spacers) filled it,
    // while no RAM region was unmapped (no gaps for it to fill again).
    uint64_t ramEnd = 0;
    bool ramGaps = false;

    // The memory region (not MMIO) that holds [address, address + size):
    // the one found last first, as host accesses come in runs to one region.
    Region *memoryHolding(uint32_t address, size_t size) {
        const auto holds = [address, size](const Region &region) {
            const uint32_t offset = address - region.address;
            return region.host && address >= region.address && offset <= region.size &&
                   size <= region.size - offset;
        };
        if (lastHeld < regions.size() && holds(regions[lastHeld])) return &regions[lastHeld];
        for (size_t i = 0; i < regions.size(); ++i) {
            if (holds(regions[i])) {
                lastHeld = i;
                return &regions[i];
            }
        }
        return nullptr;
    }
    size_t lastHeld = 0;  // memoryHolding's last answer, an index into regions
};

// Opening an engine (its translation buffer, its code generator) costs far
// more than a short run on it, so a closed core's engine waits here for the
// next core: a board fuzzed with thousands of guests a second, or a test that
// builds many boards, opens a few. Regions stay mapped, because the engine
// keeps what it built for an unmapped region until it closes.
class Cpu::EnginePool {
public:
    static EnginePool &instance() {
        // Never destroyed: cores may close while statics are destroyed.
        static auto *pool = new EnginePool;
        return *pool;
    }

    // An engine for a core of `affinity`: with none, the one that waited
    // least. With one, the engine the last core of that affinity used, as it
    // left it; or, while fewer than kMaxIdle are open, a new one, so that
    // the idle engines keep what they translated for other affinities; or
    // the one that has waited longest.
    Engine *take(uint64_t affinity) {
        Engine *engine = takeIdle(affinity);
        if (!engine) engine = open();
        engine->affinity = affinity;
        return engine;
    }

    // The registers go back to reset; the regions wait for the next core.
    // An engine that has served kMaxUses cores closes instead: its buffer of
    // translated code only grows (the engine's own flush of it touches the
    // whole buffer), and so does what it costs to translate a block, a
    // little. Closing and opening one, and translating again all a new one
    // runs, cost more: the board fuzzer's inputs, the same 8,000 on each,
    // cost 433.7 k host instructions each on engines closed after 128
    // cores, 372.9 k after 2,048 (a block 72.8 k and 75.7 k), its peak
    // memory 101 MB in 30 s.
    void give(Engine *engine) {
        engine->cpu = nullptr;
        for (Engine::Region &region : engine->regions) region.claimed = false;
        // The checks stay, with their hooks and the code translated under
        // them, acting for no core until one asks for them again: the next
        // core is most often the fuzzer's next input, much like this one,
        // whose blocks would otherwise be translated twice each (without the
        // hook, then with it). Dropping all of them once a core had asked for
        // more than eight, as before, cost the board fuzzer's inputs 14 %
        // more host instructions, though their ranges now take in more code
        // between checked instructions, which calls back for nothing.
        ++engine->checkTurn;
        const bool reset = uc_context_restore(engine->uc, engine->reset) == UC_ERR_OK;
        {
            const std::lock_guard lock(mutex_);
            engine->lastGiven = ++gives_;
            if (reset && ++engine->uses < kMaxUses && idle_.size() < kMaxIdle) {
                idle_.push_back(engine);
                return;
            }
            --open_;
        }
        close(engine);
    }

    void closeIdle() {
        std::vector<Engine *> idle;
        {
            const std::lock_guard lock(mutex_);
            idle.swap(idle_);
            open_ -= idle.size();
        }
        for (Engine *engine : idle) close(engine);
    }

private:
    static constexpr size_t kMaxIdle = 4;
    static constexpr unsigned kMaxUses = 2048;

    // nullptr: open a new one.
    Engine *takeIdle(uint64_t affinity) {
        const std::lock_guard lock(mutex_);
        if (idle_.empty()) return nullptr;
        auto chosen = idle_.end() - 1;  // the one that waited least
        if (affinity != 0) {
            const auto same = std::find_if(idle_.begin(), idle_.end(),
                                           [affinity](const Engine *engine) { return engine->affinity == affinity; });
            if (same == idle_.end() && open_ < kMaxIdle) return nullptr;
            chosen = same != idle_.end() ? same
                                         : std::min_element(idle_.begin(), idle_.end(), [](const Engine *a, const Engine *b) {
                                               return a->lastGiven < b->lastGiven;
                                           });
        }
        Engine *engine = *chosen;
        idle_.erase(chosen);
        return engine;
    }

    Engine *open() {
        requireTranslationSpace();
        auto engine = std::make_unique<Engine>();
        require(uc_open(UC_ARCH_ARM, static_cast<uc_mode>(UC_MODE_THUMB | UC_MODE_MCLASS), &engine->uc),
                "opening the core");
        try {
            require(uc_ctl_set_cpu_model(engine->uc, UC_CPU_ARM_CORTEX_M4), "selecting Cortex-M4");
            require(uc_context_alloc(engine->uc, &engine->reset), "keeping the reset state");
            require(uc_context_save(engine->uc, engine->reset), "keeping the reset state");
            const auto addHook = [&engine](int type, void *callback, const char *what) {
                uc_hook hook = 0;
                require(uc_hook_add(engine->uc, &hook, type, callback, engine.get(), 1, 0), what);
            };
            addHook(UC_HOOK_BLOCK, reinterpret_cast<void *>(&Cpu::onBlock), "block hook");
            addHook(UC_HOOK_MEM_INVALID, reinterpret_cast<void *>(&Cpu::onInvalid), "memory fault hook");
            addHook(UC_HOOK_INTR, reinterpret_cast<void *>(&Cpu::onInterrupt), "exception hook");
        } catch (...) {
            close(engine.release());
            throw;
        }
        {
            const std::lock_guard lock(mutex_);
            ++open_;
        }
        return engine.release();
    }

    static void close(Engine *engine) {
        if (engine->reset) uc_context_free(engine->reset);
        if (engine->uc) uc_close(engine->uc);
        delete engine;
    }

    std::mutex mutex_;
    std::vector<Engine *> idle_;
    size_t open_ = 0;     // engines open, idle or in use
    uint64_t gives_ = 0;  // engines given back so far
};

Cpu::Cpu(uint64_t affinity) : engine_(EnginePool::instance().take(affinity)), uc_(engine_->uc) {
    engine_->cpu = this;
}

Cpu::~Cpu() {
    // Checks still waiting for their hook are dropped.
    for (uint32_t address : pendingChecks_) engine_->checks.erase(address);
    for (const auto &[address, hook] : breakpoints_) uc_hook_del(uc_, hook);
    for (const Watchpoint &watchpoint : watchpoints_) uc_hook_del(uc_, watchpoint.hook);
    // The engine's next core gets code translated without the watch hooks.
    if (instructionHook_) {
        uc_hook_del(uc_, instructionHook_);
        for (const Engine::Region &region : engine_->regions) {
            if (region.claimed && region.host) removeTranslation(uc_, region.address, region.size);
        }
    }
    if (stepHook_) uc_hook_del(uc_, stepHook_);
    EnginePool::instance().give(engine_);
}

void Cpu::closeIdleEngines() { EnginePool::instance().closeIdle(); }

bool Cpu::claim(uint32_t address, uint32_t size, unsigned permissions, uint8_t blank,
                Mmio **callbacks) {
    const bool mmio = callbacks != nullptr;
    for (Engine::Region &region : engine_->regions) {
        if (region.claimed || region.address != address || region.size != size ||
            region.permissions != permissions || region.blank != blank ||
            (region.callbacks != nullptr) != mmio) {
            continue;
        }
        // Left by an earlier core: it reads as blank again once this core
        // runs or reads it. Until then host writes take a page's place
        // whole, so the bytes and the code translated from them stay where
        // they are written again (the ROM, an image loaded anew).
        region.claimed = true;
        if (mmio) {
            *callbacks = region.callbacks.get();
        } else {
            const bool guestWrites = permissions & kWrite;
            const uint32_t begin = guestWrites ? 0 : region.dirtyBegin / kTranslationPage;
            const uint32_t end = guestWrites ? region.pending.size()
                                             : (region.dirtyEnd + kTranslationPage - 1) / kTranslationPage;
            for (uint32_t page = begin; page < end; ++page) region.pending[page] = true;
            if (begin < end) {
                const bool none = region.pendingBegin == region.pendingEnd;
                region.pendingBegin = none ? begin : std::min(region.pendingBegin, begin);
                region.pendingEnd = none ? end : std::max(region.pendingEnd, end);
            }
            region.dirtyBegin = region.dirtyEnd = 0;
            pending_ = pending_ || begin < end;
        }
        return true;
    }
    return false;
}

void Cpu::blankPending() const {
    if (!pending_) return;
    pending_ = false;
    std::array<uint8_t, kTranslationPage> blank{};
    for (Engine::Region &region : engine_->regions) {
        if (region.pendingBegin == region.pendingEnd) continue;
        blank.fill(region.blank);
        const uint32_t end = region.pendingEnd;
        for (uint32_t page = region.pendingBegin; page < end; ++page) {
            if (!region.pending[page]) continue;
            region.pending[page] = false;
            const uint32_t offset = page * kTranslationPage;
            const uint32_t length = std::min(kTranslationPage, region.size - offset);
            store(region.host.get(), region.address, offset, std::span(blank.data(), length));
        }
        region.pendingBegin = region.pendingEnd = 0;
    }
    flushStores();
}

inline void Cpu::storeFew(uint8_t *host, uint32_t base, uint32_t offset, std::span<const uint8_t> bytes) const {
    uint8_t *target = host + offset;
    const uint8_t *source = bytes.data();
    const size_t size = bytes.size();
    size_t low = 0;
    while (low < size && source[low] == target[low]) ++low;
    if (low == size) return;
    size_t high = size;
    while (source[high - 1] == target[high - 1]) --high;
    for (size_t at = low; at < high; ++at) target[at] = source[at];
    noteChange(base, static_cast<uint32_t>(offset + low), static_cast<uint32_t>(offset + high));
}

void Cpu::store(uint8_t *host, uint32_t base, uint32_t offset, std::span<const uint8_t> bytes) const {
    // Translated code stays valid as long as its bytes do: only the code
    // translated from the bytes a store changes is dropped. The store is
    // compared a block at a time; each run of changed blocks is one range to
    // drop, from its first changed byte to its last.
    uint8_t *target = host + offset;
    const uint8_t *source = bytes.data();
    const size_t size = bytes.size();
    constexpr size_t kBlock = 64;
    if (size < kBlock) {
        storeFew(host, base, offset, bytes);
        return;
    }
    // The places that differ, in a plain loop (its coverage is left out of
    // the fuzzers' feedback, cmake/fuzz-coverage-ignore.txt: it compares
    // memory, not the input).
    const auto differs = [&](size_t at) {
        // A whole block's words at once, with no branch between them (the
        // compiler makes vector compares of it).
        uint64_t difference = 0;
        if (at + kBlock <= size) {
            for (size_t word = 0; word < kBlock; word += sizeof(uint64_t)) {
                uint64_t a = 0;
                uint64_t b = 0;
                std::memcpy(&a, source + at + word, sizeof a);
                std::memcpy(&b, target + at + word, sizeof b);
                difference |= a ^ b;
            }
            return difference != 0;
        }
        for (; at < size; ++at) difference |= source[at] ^ target[at];
        return difference != 0;
    };
    // Stretches that are the same (most of an image loaded again, or of a
    // page blanked again) are passed over a page at a time by the C
    // library's compare, which takes them many times faster than the loop
    // above; the changed ranges found are the same. A store shorter than a
    // stretch (a ROM operation's, a debugger's) takes the loop alone.
    constexpr size_t kStretch = kTranslationPage;
    static_assert(kStretch % kBlock == 0);
    const bool stretches = size >= kStretch;
    for (size_t at = 0; at < size;) {
        if (stretches && at % kStretch == 0 && at + kStretch <= size &&
            sameBytes(source + at, target + at, kStretch)) {
            at += kStretch;
            continue;
        }
        if (!differs(at)) {
            at += kBlock;
            continue;
        }
        size_t end = at + kBlock;
        while (end < size && differs(end)) end += kBlock;
        end = std::min(end, size);
        size_t low = at;
        while (source[low] == target[low]) ++low;
        size_t high = end;
        while (source[high - 1] == target[high - 1]) --high;
        std::memcpy(target + low, source + low, high - low);
        noteChange(base, static_cast<uint32_t>(offset + low), static_cast<uint32_t>(offset + high));
        at = end;
    }
}

void Cpu::noteChange(uint32_t base, uint32_t begin, uint32_t end) const {
    // Changes that meet (a write page by page) are dropped together.
    if (changed_ && changedBase_ == base && begin <= changedEnd_) {
        changedEnd_ = std::max(changedEnd_, end);
        return;
    }
    flushStores();
    changed_ = true;
    changedBase_ = base;
    changedBegin_ = begin;
    changedEnd_ = end;
}

void Cpu::flushStores() const {
    if (!changed_) return;
    changed_ = false;
    // At once between runs, after the run otherwise: the engine keeps running
    // code it translated before a host write made while it runs.
    const uint32_t address = changedBase_ + changedBegin_;
    const uint32_t size = changedEnd_ - changedBegin_;
    if (running_) {
        retranslate_.emplace_back(address, size);
    } else {
        removeTranslation(uc_, address, size);
    }
}

void Cpu::releaseUnclaimed() const {
    if (settled_) return;
    settled_ = true;
    unmapOverlapping(0, uint64_t{1} << 32);
}

void Cpu::unmapOverlapping(uint32_t address, uint64_t size) const {
    auto &regions = engine_->regions;
    for (auto region = regions.begin(); region != regions.end();) {
        const bool overlaps = uint64_t{region->address} < address + size &&
                              uint64_t{address} < uint64_t{region->address} + region->size;
        if (region->claimed || !overlaps) {
            ++region;
            continue;
        }
        removeTranslation(uc_, region->address, region->size);
        uc_mem_unmap(uc_, region->address, region->size);
        if (region->host) engine_->ramGaps = true;  // the engine's RAM has a hole now
        region = regions.erase(region);
    }
}

void Cpu::mapMemory(uint32_t address, uint32_t size, unsigned permissions, uint8_t blank) {
    mapRam(address, size, permissions, blank, false);
}

void Cpu::mapDataMemory(uint32_t address, uint32_t size, unsigned permissions) {
    mapRam(address, size, permissions, 0, true);
}

void Cpu::mapRam(uint32_t address, uint32_t size, unsigned permissions, uint8_t blank,
                 bool apartFromCode) {
    if (claim(address, size, permissions, blank)) return;
    unmapOverlapping(address, size);
    auto host = std::make_unique_for_overwrite<uint8_t[]>(size);
    std::memset(host.get(), blank, size);
    // The engine takes every store to RAM through its slow path, which looks
    // for translated code to drop. It files code by the memory's offset
    // within its own RAM, in chunks of kCodeChunk, and the look-up costs
    // little more than a compare, rather than a search and two allocations,
    // when the store's chunk holds no code at all. A spacer mapped for the
    // moment gives data memory offsets of its own, a chunk apart from the
    // memory mapped before it (the code): the product's run takes about a
    // sixth less host time. Code run from there is found and dropped as
    // before.
    // The spacer reaches just to the next chunk when the engine's RAM has no
    // gaps (each start of the board pays a TLB page flush for every page of
    // it when it is unmapped); a whole chunk otherwise.
    const uint64_t next = engine_->ramGaps ? 0 : roundUp(engine_->ramEnd, kRamAlignment);
    const uint32_t spacer = !apartFromCode           ? 0
                            : engine_->ramGaps       ? kCodeChunk
                                                     : static_cast<uint32_t>((kCodeChunk - next % kCodeChunk) % kCodeChunk);
    if (spacer) require(uc_mem_map(uc_, kSpacerAddress, spacer, UC_PROT_NONE), "mapping memory");
    const uc_err mapped = uc_mem_map_ptr(uc_, address, size, unicornProt(permissions), host.get());
    if (spacer) require(uc_mem_unmap(uc_, kSpacerAddress, spacer), "mapping memory");
    require(mapped, "mapping memory");
    engine_->ramEnd = roundUp(next + spacer, kRamAlignment) + size;
    engine_->regions.push_back({address, size, permissions, blank, nullptr, std::move(host), true, 0, 0,
                                std::vector<bool>((size + kTranslationPage - 1) / kTranslationPage)});
}

void Cpu::mapMmio(uint32_t address, uint32_t size, MmioRead read, MmioWrite write) {
    Mmio *callbacks = nullptr;
    if (claim(address, size, kRead | kWrite, 0, &callbacks)) {
        *callbacks = Mmio{this, std::move(read), std::move(write)};
        return;
    }
    unmapOverlapping(address, size);
    auto mmio = std::make_unique<Mmio>(Mmio{this, std::move(read), std::move(write)});
    require(uc_mmio_map(uc_, address, size, &Cpu::onMmioRead, mmio.get(), &Cpu::onMmioWrite,
                      mmio.get()),
          "mapping a peripheral");
    engine_->regions.push_back({address, size, kRead | kWrite, 0, std::move(mmio), nullptr, true, 0, 0, {}});
}

void Cpu::mapMmioOnFirstUse(uint32_t address, uint32_t size, MmioRead read, MmioWrite write) {
    Mmio *callbacks = nullptr;
    if (claim(address, size, kRead | kWrite, 0, &callbacks)) {  // a kept engine has it mapped
        *callbacks = Mmio{this, std::move(read), std::move(write)};
        return;
    }
    lazyMmio_.push_back({address, size, std::move(read), std::move(write)});
}

bool Cpu::writeMemory(uint32_t address, std::span<const uint8_t> bytes) {
    releaseUnclaimed();
    // Memory is written in place: the engine would make the whole map anew
    // to write memory the guest cannot write, twice for every write.
    if (Engine::Region *found = engine_->memoryHolding(address, bytes.size())) {
        Engine::Region &region = *found;
        if (bytes.empty()) return true;
        const uint32_t offset = address - region.address;
        const auto end = static_cast<uint32_t>(offset + bytes.size());
        // (Memory the guest writes is blanked whole for the next core: its
        // host writes need no record.)
        if (!(region.permissions & kWrite)) {
            const bool clean = region.dirtyBegin == region.dirtyEnd;
            region.dirtyBegin = clean ? offset : std::min(region.dirtyBegin, offset);
            region.dirtyEnd = clean ? end : std::max(region.dirtyEnd, end);
        }
        // Pages the write covers whole read as it, blank or not; when the
        // pages it covers in part need no blanking either, it is one store.
        const uint32_t firstPage = offset / kTranslationPage;
        const uint32_t lastPage = (end - 1) / kTranslationPage;
        for (uint32_t index = (offset + kTranslationPage - 1) / kTranslationPage;
             index < end / kTranslationPage; ++index) {
            region.pending[index] = false;
        }
        if (!region.pending[firstPage] && !region.pending[lastPage]) {
            store(region.host.get(), region.address, offset, bytes);
            flushStores();
            return true;
        }
        std::array<uint8_t, kTranslationPage> page{};
        for (size_t done = 0; done < bytes.size();) {
            // Page by page: a page still to read as blank is filled around
            // what this writes and stored whole.
            const uint32_t at = offset + static_cast<uint32_t>(done);
            const uint32_t within = at % kTranslationPage;
            const size_t length = std::min<size_t>(bytes.size() - done, kTranslationPage - within);
            const std::span<const uint8_t> part = bytes.subspan(done, length);
            const uint32_t index = at / kTranslationPage;
            if (region.pending[index]) {
                // The page reads as blank but for what this writes.
                region.pending[index] = false;
                const uint32_t pageLength = std::min(kTranslationPage, region.size - (at - within));
                page.fill(region.blank);
                std::copy(part.begin(), part.end(), page.begin() + within);
                store(region.host.get(), region.address, at - within, std::span(page.data(), pageLength));
            } else {
                store(region.host.get(), region.address, at, part);
            }
            done += length;
        }
        flushStores();
        return true;
    }
    mapLazy(address, bytes.size());  // a host access maps a region kept for the guest's first touch
    return uc_mem_write(uc_, address, bytes.data(), bytes.size()) == UC_ERR_OK;
}

bool Cpu::readMemory(uint32_t address, std::span<uint8_t> bytes) const {
    releaseUnclaimed();
    blankPending();
    // Memory is read in place too; the engine reads the rest (a register
    // read has its effects).
    if (const Engine::Region *region = engine_->memoryHolding(address, bytes.size())) {
        std::memcpy(bytes.data(), region->host.get() + (address - region->address), bytes.size());
        return true;
    }
    const_cast<Cpu *>(this)->mapLazy(address, bytes.size());
    return uc_mem_read(uc_, address, bytes.data(), bytes.size()) == UC_ERR_OK;
}

bool Cpu::readWord(uint32_t address, uint32_t &value) const {
    uint8_t bytes[4];
    if (!readMemory(address, bytes)) return false;
    value = wordAt(bytes);
    return true;
}

bool Cpu::writeWord(uint32_t address, uint32_t value) {
    const uint8_t bytes[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                              static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
    // A word in memory the guest writes whose pages read as stored (a ROM
    // operation's store into the firmware's buffer, on every pass): the
    // in-place store of writeMemory without its look at blank pages.
    releaseUnclaimed();
    Engine::Region *region = engine_->memoryHolding(address, sizeof bytes);
    const uint32_t offset = region ? address - region->address : 0;
    if (!region || !(region->permissions & kWrite) || region->pending[offset / kTranslationPage] ||
        region->pending[(offset + sizeof bytes - 1) / kTranslationPage]) {
        return writeMemory(address, bytes);
    }
    storeFew(region->host.get(), region->address, offset, bytes);
    flushStores();
    return true;
}

uint32_t Cpu::reg(Reg r) const {
    uint32_t value = 0;
    uc_reg_read(uc_, unicornReg(r), &value);
    return value;
}

void Cpu::setReg(Reg r, uint32_t value) {
    // The core runs Thumb code only: a pc written keeps EPSR.T set, as the
    // xPSR a frame stacks must show.
    if (r == Reg::PC) value |= 1;
    uc_reg_write(uc_, unicornReg(r), &value);
}

uint32_t Cpu::floatReg(unsigned index) const {
    uint32_t value = 0;
    if (index < 32) uc_reg_read(uc_, UC_ARM_REG_S0 + static_cast<int>(index), &value);
    return value;
}

void Cpu::callArguments(std::array<uint32_t, 4> &args, unsigned count) const {
    count = std::min<unsigned>(count, 4);
    if (count == 0) return;
    int ids[4] = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2, UC_ARM_REG_R3};
    void *values[4] = {&args[0], &args[1], &args[2], &args[3]};
    uc_reg_read_batch(uc_, ids, values, static_cast<int>(count));
}

void Cpu::check(uint32_t address) {
    auto [entry, added] = engine_->checks.try_emplace(address, engine_->checkTurn);
    entry->second = engine_->checkTurn;
    const std::vector<CheckRange> &ranges = engine_->checkRanges;
    const bool covered = std::any_of(ranges.begin(), ranges.end(), [address](const CheckRange &range) {
        return range.begin <= address && address <= range.end;
    });
    // Under a hook already (an earlier check's, or a range that took it in),
    // and the code translated since has it: it acts from now on. Otherwise
    // it is still waiting for the run to end.
    if (!added || covered) return;
    if (running_) {
        // A code hook added while the engine runs breaks its later
        // translations: add it between runs.
        pendingChecks_.push_back(address);
        stop();
        return;
    }
    coverCheck(address);
    hookCheckRanges();
    dropRetranslated();
}

void Cpu::coverCheck(uint32_t address) {
    std::vector<CheckRange> &ranges = engine_->checkRanges;
    const auto after = std::find_if(ranges.begin(), ranges.end(),
                                    [address](const CheckRange &range) { return range.end >= address; });
    if (after != ranges.end() && after->begin <= address) return;
    retranslate_.emplace_back(address, 4);
    ranges.insert(after, CheckRange{address, address, 0});
    if (ranges.size() > kMaxCheckRanges) {
        // The two closest together become one, and the code between them
        // is translated again to call back as well.
        size_t closest = 0;
        for (size_t i = 1; i + 1 < ranges.size(); ++i) {
            if (ranges[i + 1].begin - ranges[i].end < ranges[closest + 1].begin - ranges[closest].end) {
                closest = i;
            }
        }
        CheckRange &low = ranges[closest];
        const CheckRange &high = ranges[closest + 1];
        retranslate_.emplace_back(low.end + 1, high.begin - low.end - 1);
        for (const uc_hook hook : {low.hook, high.hook}) {
            if (hook) uc_hook_del(uc_, hook);
        }
        low = CheckRange{low.begin, high.end, 0};
        ranges.erase(ranges.begin() + static_cast<std::ptrdiff_t>(closest) + 1);
    }
}

void Cpu::hookCheckRanges() {
    for (CheckRange &range : engine_->checkRanges) {
        if (range.hook) continue;
        require(uc_hook_add(uc_, &range.hook, UC_HOOK_CODE, reinterpret_cast<void *>(&Cpu::onCheck), engine_,
                            range.begin, range.end),
                "instruction check");
    }
}

void Cpu::clearChecks() {
    for (uint32_t address : pendingChecks_) engine_->checks.erase(address);
    pendingChecks_.clear();
    ++engine_->checkTurn;
}

void Cpu::dropRetranslated() {
    // All at once: a range the checks of this run change more than once
    // gets one hook, not one for each.
    for (uint32_t address : pendingChecks_) coverCheck(address);
    pendingChecks_.clear();
    hookCheckRanges();
    // Ranges that meet are dropped as one: a ROM operation that stores into
    // the same buffer on every pass leaves one range for the whole run.
    std::sort(retranslate_.begin(), retranslate_.end());
    for (size_t i = 0; i < retranslate_.size();) {
        const uint64_t begin = retranslate_[i].first;
        uint64_t end = begin + retranslate_[i].second;
        for (++i; i < retranslate_.size() && retranslate_[i].first <= end; ++i) {
            end = std::max(end, uint64_t{retranslate_[i].first} + retranslate_[i].second);
        }
        removeTranslation(uc_, static_cast<uint32_t>(begin), static_cast<uint32_t>(end - begin));
    }
    retranslate_.clear();
}

CpuStop Cpu::run(uint32_t pc) {
    if (stepHook_) {
        // Back to full speed: the blocks translated while stepping call the
        // step hook; they are translated again without it.
        uc_hook_del(uc_, stepHook_);
        stepHook_ = 0;
        stepped_.insert(pc & ~1u);  // translated as the block after the last step
        for (uint32_t address : stepped_) removeTranslation(uc_, address);
        stepped_.clear();
    }
    stepping_ = false;
    return start(pc);
}

CpuStop Cpu::start(uint32_t pc) {
    releaseUnclaimed();
    blankPending();
    debugStop_ = DebugStop{};
    skipBreakpoint_ = breakpoints_.count(pc & ~1u) && (pc & ~1u) != arrived_ ? (pc & ~1u) : kNoAddress;
    arrived_ = kNoAddress;
    watchHit_ = false;
    running_ = true;
    stopRequested_ = false;
    stopAtBlock_ = false;
    faulted_ = false;
    resumeAt_.reset();
    noteDuties();
    splitStopped_ = false;
    if (splitNext_ != kNoAddress) {
        // The code that runs into the split is translated again with its
        // hook, and again without it once the run is over (the halfword
        // before the split is in it; a block that starts at the split is
        // not, and keeps its translation).
        uc_hook hook = 0;
        require(uc_hook_add(uc_, &hook, UC_HOOK_CODE, reinterpret_cast<void *>(&Cpu::onSplit), this,
                            splitNext_, splitNext_),
                "split hook");
        splitHook_ = hook;
        splitActive_ = splitNext_;
        splitNext_ = kNoAddress;
        removeTranslation(uc_, splitActive_ - 2, 2);
    }
    const uc_err err = uc_emu_start(uc_, pc | 1, 0xFFFFFFFF, 0, 0);
    running_ = false;
    inBlockHook_ = false;
    inAccess_ = false;  // an access the engine left by a refusal
    if (splitHook_) {
        uc_hook_del(uc_, splitHook_);
        splitHook_ = 0;
        removeTranslation(uc_, splitActive_ - 2, 2);
        splitActive_ = kNoAddress;
    }
    // A stop asked for at the start of a block leaves that block to run
    // first next time. The engine's pc is not to be trusted then: once code
    // hooks are in, it can still hold the start of an earlier block.
    if (!faulted_ && resumeAt_) setReg(Reg::PC, *resumeAt_);
    // Checks asked for during the run are added now, and the translations
    // made before a check was added or removed go.
    dropRetranslated();
    if (faulted_) return lastFault_;
    CpuStop ended;
    ended.address = reg(Reg::PC);
    switch (err) {
        case UC_ERR_OK:
            // A run ends by itself only when the core sleeps.
            ended.kind = stopRequested_ ? CpuStop::Kind::Requested : CpuStop::Kind::Halted;
            break;
        case UC_ERR_INSN_INVALID:
            // The engine leaves the Thumb bit clear after a branch to an even
            // address and then finds nothing it can decode there.
            ended.kind = (reg(Reg::XPSR) & (1u << 24)) ? CpuStop::Kind::UndefinedInstruction
                                                       : CpuStop::Kind::InvalidState;
            break;
        case UC_ERR_NOMEM:
            throw CpuOutOfMemory();
        default:
            ended.kind = CpuStop::Kind::Other;
            ended.engineMessage = uc_strerror(err);
            break;
    }
    return ended;
}

void Cpu::stop() {
    if (!running_ || stopRequested_) return;
    stopRequested_ = true;
    if (inAccess_) {
        // Leaving from inside an access would drop the rest of the
        // instruction and resume at the start of its block, running the
        // instructions before it twice.
        stopAtBlock_ = true;
        noteDuties();
        return;
    }
    if (inBlockHook_) resumeAt_ = blockAddress_;
    uc_emu_stop(uc_);
}

void Cpu::stopAt(uint32_t address) {
    if (!running_ || stopRequested_) return;
    stopRequested_ = true;
    resumeAt_ = address & ~1u;
    uc_emu_stop(uc_);
}

void Cpu::endNow(CpuStop stop) {
    lastFault_ = std::move(stop);
    faulted_ = true;
    stopRequested_ = true;
    uc_emu_stop(uc_);
}

void Cpu::refuseAccess(uint32_t address, unsigned size, bool write) {
    CpuStop fault;
    fault.kind = CpuStop::Kind::BusError;
    fault.address = address;
    fault.size = size;
    fault.write = write;
    endNow(fault);
}

bool Cpu::blockDuties(uc_struct *uc, uint64_t address) {
    if (stopAtBlock_) {
        // A watched access asks for this too.
        if (watchHit_) {
            takeWatchHit(blockAddress_);
            return false;
        }
        stopAtBlock_ = false;
        noteDuties();
        resumeAt_ = blockAddress_;
        uc_emu_stop(uc);
        return false;
    }
    if (stepping_ && stepDone_) {
        resumeAt_ = blockAddress_;
        debugHalt(DebugStop::Kind::Step);
        return false;
    }
    if (!breakpoints_.empty() && address != skipBreakpoint_ && breakpoints_.count(blockAddress_)) {
        resumeAt_ = blockAddress_;
        debugHalt(DebugStop::Kind::Breakpoint);
        return false;
    }
    return true;
}

void Cpu::onBlock(uc_struct *uc, uint64_t address, uint32_t size, void *engine) {
    Cpu *cpu = static_cast<Engine *>(engine)->cpu;
    cpu->blockAddress_ = static_cast<uint32_t>(address);
    if (cpu->blockDuties_ && !cpu->blockDuties(uc, address)) return;
    if (!cpu->blockHook_) return;
    cpu->inBlockHook_ = true;
    cpu->blockHook_(cpu->blockContext_, cpu->blockAddress_, size);
    cpu->inBlockHook_ = false;
}

void Cpu::onCheck(uc_struct *, uint64_t address, uint32_t, void *engine) {
    const Engine &kept = *static_cast<const Engine *>(engine);
    Cpu *cpu = kept.cpu;
    const auto found = kept.checks.find(static_cast<uint32_t>(address));
    if (found == kept.checks.end() || found->second != kept.checkTurn || cpu->faulted_ || !cpu->checkHook_) return;
    if (!cpu->checkHook_(cpu->checkContext_, static_cast<uint32_t>(address))) {
        CpuStop refused;
        refused.kind = CpuStop::Kind::CheckFailed;
        refused.address = static_cast<uint32_t>(address);
        cpu->endNow(refused);
    }
}

bool Cpu::mapLazy(uint64_t address, uint64_t size) {
    bool mapped = false;
    for (auto lazy = lazyMmio_.begin(); lazy != lazyMmio_.end();) {
        if (address >= uint64_t{lazy->address} + lazy->size || lazy->address >= address + size) {
            ++lazy;
            continue;
        }
        LazyMmio region = std::move(*lazy);
        lazy = lazyMmio_.erase(lazy);
        mapMmio(region.address, region.size, std::move(region.read), std::move(region.write));
        mapped = true;
    }
    return mapped;
}

bool Cpu::onInvalid(uc_struct *, int type, uint64_t address, int size, int64_t, void *engine) {
    Cpu *cpu = static_cast<Engine *>(engine)->cpu;
    if (type == UC_MEM_READ_UNMAPPED || type == UC_MEM_WRITE_UNMAPPED) {
        if (cpu->mapLazy(address, 1)) return true;  // the engine makes the access again, in the region now there
    }
    CpuStop fault;
    fault.address = static_cast<uint32_t>(address);
    fault.size = static_cast<unsigned>(size);
    switch (type) {
        case UC_MEM_WRITE_UNMAPPED: fault.kind = CpuStop::Kind::BusError; fault.write = true; break;
        case UC_MEM_FETCH_UNMAPPED:
        case UC_MEM_FETCH_PROT: fault.kind = CpuStop::Kind::FetchError; break;
        case UC_MEM_WRITE_PROT: fault.kind = CpuStop::Kind::WriteProtected; fault.write = true; break;
        default: fault.kind = CpuStop::Kind::BusError; break;
    }
    cpu->lastFault_ = fault;
    cpu->faulted_ = true;
    return false;  // the access fails and the run ends
}

void Cpu::onInterrupt(uc_struct *uc, uint32_t number, void *engine) {
    Cpu *cpu = static_cast<Engine *>(engine)->cpu;
    CpuStop raised;
    uint32_t pc = 0;
    uc_reg_read(uc, UC_ARM_REG_PC, &pc);
    raised.address = pc;
    switch (number) {
        case kEngineSvc: raised.kind = CpuStop::Kind::SupervisorCall; break;
        case kEnginePrefetchAbort: raised.kind = CpuStop::Kind::ExecuteNever; break;
        case kEngineDataAbort:
        case kEngineUnaligned: raised.kind = CpuStop::Kind::Unaligned; break;
        case kEngineBreakpoint: raised.kind = CpuStop::Kind::Breakpoint; break;
        case kEngineExceptionExit: raised.kind = CpuStop::Kind::ExceptionReturn; break;
        case kEngineNoCoprocessor: raised.kind = CpuStop::Kind::NoCoprocessor; break;
        case kEngineInvalidState: raised.kind = CpuStop::Kind::InvalidState; break;
        default:
            raised.kind = CpuStop::Kind::Other;
            raised.engineMessage = "core exception " + std::to_string(number);
            break;
    }
    cpu->endNow(raised);
}

uint64_t Cpu::onMmioRead(uc_struct *, uint64_t offset, unsigned size, void *context) {
    auto *mmio = static_cast<Mmio *>(context);
    mmio->cpu->inAccess_ = true;
    const uint32_t value = mmio->read(static_cast<uint32_t>(offset), size);
    mmio->cpu->inAccess_ = false;
    return value;
}

void Cpu::onMmioWrite(uc_struct *, uint64_t offset, unsigned size, uint64_t value,
                      void *context) {
    auto *mmio = static_cast<Mmio *>(context);
    mmio->cpu->inAccess_ = true;
    mmio->write(static_cast<uint32_t>(offset), static_cast<uint32_t>(value), size);
    mmio->cpu->inAccess_ = false;
}

// --- Debugging ---------------------------------------------------------------

bool Cpu::addBreakpoint(uint32_t address) {
    address &= ~1u;
    if (breakpoints_.count(address)) return false;
    uc_hook hook = 0;
    require(uc_hook_add(uc_, &hook, UC_HOOK_CODE, reinterpret_cast<void *>(&Cpu::onBreakpoint), this,
                      address, address),
          "breakpoint hook");
    breakpoints_[address] = hook;
    noteDuties();
    removeTranslation(uc_, address);  // translated code keeps the hooks it was made with
    return true;
}

bool Cpu::removeBreakpoint(uint32_t address) {
    auto found = breakpoints_.find(address & ~1u);
    if (found == breakpoints_.end()) return false;
    uc_hook_del(uc_, found->second);
    breakpoints_.erase(found);
    noteDuties();
    removeTranslation(uc_, address & ~1u);
    return true;
}

bool Cpu::addWatchpoint(uint32_t address, uint32_t length, WatchKind kind) {
    if (length == 0 || static_cast<uint64_t>(address) + length > 0x100000000ULL) return false;
    if (findWatchpoint(address, length, kind) != watchpoints_.end()) return false;
    const int type = kind == WatchKind::Write  ? UC_HOOK_MEM_WRITE
                     : kind == WatchKind::Read ? UC_HOOK_MEM_READ
                                               : UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE;
    // The engine matches a hook on the access's first byte: start early
    // enough to see an access of up to 8 bytes that overlaps the range.
    const uint64_t begin = address >= 7 ? address - 7 : 0;
    uc_hook hook = 0;
    require(uc_hook_add(uc_, &hook, type, reinterpret_cast<void *>(&Cpu::onWatch), this, begin,
                      static_cast<uint64_t>(address) + length - 1),
          "watchpoint hook");
    watchpoints_.push_back(Watchpoint{address, length, kind, hook});
    // The engine decides at translation whether a load calls the memory
    // hooks: code translated before has to go, whichever watchpoint this is.
    followInstructions(true);
    return true;
}

std::vector<Cpu::Watchpoint>::iterator Cpu::findWatchpoint(uint32_t address, uint32_t length,
                                                            WatchKind kind) {
    return std::find_if(watchpoints_.begin(), watchpoints_.end(), [&](const Watchpoint &w) {
        return w.address == address && w.length == length && w.kind == kind;
    });
}

bool Cpu::removeWatchpoint(uint32_t address, uint32_t length, WatchKind kind) {
    const auto found = findWatchpoint(address, length, kind);
    if (found == watchpoints_.end()) return false;
    uc_hook_del(uc_, found->hook);
    watchpoints_.erase(found);
    if (watchpoints_.empty()) followInstructions(false);
    return true;
}

void Cpu::followInstructions(bool on) {
    if (on && !instructionHook_) {
        uc_hook hook = 0;
        require(uc_hook_add(uc_, &hook, UC_HOOK_CODE, reinterpret_cast<void *>(&Cpu::onWatchedInstruction),
                            this, 1, 0),
                "watchpoint instruction hook");
        instructionHook_ = hook;
    } else if (!on && instructionHook_) {
        uc_hook_del(uc_, instructionHook_);
        instructionHook_ = 0;
    }
    // Page by page over the memory this core maps, not the whole space: a
    // flush of everything resets the engine's code buffer, which takes
    // seconds. Between runs at once, after the run otherwise.
    for (const Engine::Region &region : engine_->regions) {
        if (!region.claimed || !region.host) continue;
        if (running_) {
            retranslate_.emplace_back(region.address, region.size);
        } else {
            removeTranslation(uc_, region.address, region.size);
        }
    }
}

void Cpu::hostAccess(uint32_t address, uint32_t size, bool write, uint32_t site) {
    if (!watchpoints_.empty() && running_) watchAccess(address, size, write, site & ~1u, true);
}

CpuStop Cpu::step(uint32_t pc) {
    if (!stepHook_) {
        uc_hook hook = 0;
        require(uc_hook_add(uc_, &hook, UC_HOOK_CODE, reinterpret_cast<void *>(&Cpu::onStepInstruction),
                          this, 1, 0),
              "step hook");
        stepHook_ = hook;
    }
    // The block from pc is translated afresh, with a call to the step hook
    // before each instruction; a block that starts later ends the step at
    // its start (onBlock). Only that one translation goes: flushing them
    // all resets the engine's whole code buffer, which takes seconds.
    removeTranslation(uc_, pc & ~1u);
    stepped_.insert(pc & ~1u);
    stepping_ = true;
    stepDone_ = false;
    CpuStop stopped = start(pc);
    stepping_ = false;
    return stopped;
}

std::vector<uint8_t> Cpu::saveContext() const {
    uc_context *context = nullptr;
    require(uc_context_alloc(uc_, &context), "context");
    std::vector<uint8_t> bytes(uc_context_size(uc_));
    const uc_err err = uc_context_save(uc_, context);
    if (err == UC_ERR_OK) std::memcpy(bytes.data(), static_cast<const void *>(context), bytes.size());
    uc_context_free(context);
    require(err, "context save");
    return bytes;
}

void Cpu::restoreContext(const std::vector<uint8_t> &bytes) {
    if (bytes.size() != uc_context_size(uc_)) throw std::logic_error("a core context of another size");
    uc_context *context = nullptr;
    require(uc_context_alloc(uc_, &context), "context");
    std::memcpy(static_cast<void *>(context), bytes.data(), bytes.size());
    const uc_err err = uc_context_restore(uc_, context);
    uc_context_free(context);
    require(err, "context restore");
    debugStop_ = DebugStop{};
    watchHit_ = false;
    splitNext_ = kNoAddress;
    splitStopped_ = false;
}

uint64_t Cpu::doubleReg(unsigned index) const {
    uint64_t value = 0;
    if (index < 16) uc_reg_read(uc_, UC_ARM_REG_D0 + static_cast<int>(index), &value);
    return value;
}

void Cpu::setDoubleReg(unsigned index, uint64_t value) {
    if (index < 16) uc_reg_write(uc_, UC_ARM_REG_D0 + static_cast<int>(index), &value);
}

void Cpu::debugHalt(DebugStop::Kind kind) {
    if (debugStop_.kind == DebugStop::Kind::None) debugStop_.kind = kind;
    stop();
}

void Cpu::onBreakpoint(uc_struct *, uint64_t address, uint32_t, void *self) {
    auto *cpu = static_cast<Cpu *>(self);
    if (address == cpu->skipBreakpoint_) {
        cpu->skipBreakpoint_ = kNoAddress;  // stepped over; it stops the next time
        return;
    }
    // The access of the instruction before is the stop's reason.
    if (cpu->watchHit_ && !cpu->watchHitAtBlock_) {
        cpu->takeWatchHit(static_cast<uint32_t>(address));
        return;
    }
    cpu->debugHalt(DebugStop::Kind::Breakpoint);
}

void Cpu::onSplit(uc_struct *uc, uint64_t address, uint32_t, void *self) {
    auto *cpu = static_cast<Cpu *>(self);
    if (address != cpu->splitActive_ || cpu->faulted_) return;
    // A stop the engine is already making (a debugger's) is the run's end.
    if (cpu->stopRequested_ && !cpu->stopAtBlock_) return;
    // A watched access before it stops the run here as the watchpoint.
    if (cpu->watchHit_) {
        cpu->takeWatchHit(static_cast<uint32_t>(address));
        return;
    }
    // One asked for inside an access, for the next block, is made here.
    cpu->stopAtBlock_ = false;
    cpu->noteDuties();
    cpu->stopRequested_ = true;
    cpu->splitStopped_ = true;
    cpu->resumeAt_ = static_cast<uint32_t>(address);
    uc_emu_stop(uc);
}

void Cpu::onStepInstruction(uc_struct *, uint64_t address, uint32_t, void *self) {
    auto *cpu = static_cast<Cpu *>(self);
    if (!cpu->stepping_) return;
    if (!cpu->stepDone_) {
        cpu->stepDone_ = true;
        return;
    }
    // A step that made a watched access stops as the watchpoint.
    if (cpu->watchHit_ && !cpu->watchHitAtBlock_) {
        cpu->takeWatchHit(static_cast<uint32_t>(address));
        return;
    }
    cpu->debugHalt(DebugStop::Kind::Step);
}

void Cpu::onWatch(uc_struct *, int type, uint64_t address, int size, int64_t, void *self) {
    auto *cpu = static_cast<Cpu *>(self);
    cpu->watchAccess(address, static_cast<uint64_t>(size), type == UC_MEM_WRITE, cpu->instruction_, false);
}

void Cpu::watchAccess(uint64_t address, uint64_t size, bool write, uint32_t instruction, bool atBlock) {
    // The first hit of an instruction is the one reported (an LDM meets a
    // range once for each word it reads).
    if (watchHit_ || debugStop_.kind != DebugStop::Kind::None) return;
    const uint64_t end = address + size;
    for (const Watchpoint &w : watchpoints_) {
        if (end <= w.address || address >= static_cast<uint64_t>(w.address) + w.length) continue;
        if ((w.kind == WatchKind::Write && !write) || (w.kind == WatchKind::Read && write)) continue;
        pendingWatch_.kind = DebugStop::Kind::Watchpoint;
        pendingWatch_.dataAddress = std::max(static_cast<uint32_t>(address), w.address);
        pendingWatch_.watch = w.kind;
        pendingWatch_.instruction = instruction;
        watchHit_ = true;
        watchHitAtBlock_ = atBlock;
        stopAtBlock_ = true;  // at the next block, unless an instruction comes first
        noteDuties();
        return;
    }
}

void Cpu::onWatchedInstruction(uc_struct *, uint64_t address, uint32_t, void *self) {
    auto *cpu = static_cast<Cpu *>(self);
    // The engine's pc is exact in a code hook, and a stop from one ends the
    // run before this instruction.
    if (cpu->watchHit_ && !cpu->watchHitAtBlock_) cpu->takeWatchHit(static_cast<uint32_t>(address));
    cpu->instruction_ = static_cast<uint32_t>(address);
}

void Cpu::takeWatchHit(uint32_t next) {
    watchHit_ = false;
    if (debugStop_.kind == DebugStop::Kind::None) debugStop_ = pendingWatch_;
    // Whatever else asked for a stop (a register access) is met here too.
    stopAtBlock_ = false;
    noteDuties();
    stopRequested_ = true;
    resumeAt_ = next;
    uc_emu_stop(uc_);
}

}  // namespace boardsim
