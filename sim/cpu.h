// The processor core: Unicorn's Cortex-M4 in Thumb mode, wrapped once.
// Nothing else in the simulator includes unicorn.h.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>

struct uc_struct;

namespace boardsim {

enum class Reg { R0, R1, R2, R3, R4, R5, R6, R7, R8, R9, R10, R11, R12, SP, LR, PC, XPSR, MSP };

enum Permission : unsigned { kRead = 1, kWrite = 2, kExec = 4 };

// Why a run of the core ended.
struct CpuStop {
    enum class Kind {
        Requested,         // stop() was called from a hook
        Unmapped,          // access to an address with nothing behind it
        WriteProtected,    // store to read-only memory
        FetchProtected,    // execution from memory that is not executable
        InvalidInstruction,
        Exception,         // another exception the core raised (svc, bkpt, ...)
    };
    Kind kind = Kind::Requested;
    uint32_t address = 0;   // the faulting data or fetch address
    unsigned size = 0;
    bool write = false;
    bool fetch = false;
    uint32_t exception = 0; // the core's exception number for Kind::Exception
    std::string engineMessage;
};

class Cpu {
public:
    // Plain function and context rather than std::function: it runs for
    // every block the core executes.
    using BlockHook = void (*)(void *context, uint32_t address, uint32_t size);
    using MmioRead = std::function<uint32_t(uint32_t offset, unsigned size)>;
    using MmioWrite = std::function<void(uint32_t offset, uint32_t value, unsigned size)>;

    Cpu();
    ~Cpu();
    Cpu(const Cpu &) = delete;
    Cpu &operator=(const Cpu &) = delete;

    void mapMemory(uint32_t address, uint32_t size, unsigned permissions);
    // Memory backed by the caller's buffer, which the host may read directly
    // (the buffer must outlive the core). Host writes that may overwrite code
    // go through writeMemory, so translated code stays in step.
    void mapHostMemory(uint32_t address, uint32_t size, unsigned permissions, void *buffer);
    void mapMmio(uint32_t address, uint32_t size, MmioRead read, MmioWrite write);
    void unmap(uint32_t address, uint32_t size);

    // Host access to guest memory (no hooks, no protection).
    bool writeMemory(uint32_t address, std::span<const uint8_t> bytes);
    bool readMemory(uint32_t address, std::span<uint8_t> bytes) const;
    bool readWord(uint32_t address, uint32_t &value) const;
    bool writeWord(uint32_t address, uint32_t value);

    uint32_t reg(Reg r) const;
    void setReg(Reg r, uint32_t value);
    // r0-r3 and LR in one call (what a ROM operation reads).
    void callRegisters(std::array<uint32_t, 4> &args, uint32_t &lr) const;

    // Called at the start of every translated block, before it executes.
    void setBlockHook(BlockHook hook, void *context) {
        blockHook_ = hook;
        blockContext_ = context;
    }

    // Runs from `pc` (Thumb) until a hook calls stop() or the core faults.
    CpuStop run(uint32_t pc);
    // From a hook: end the run before the current block executes.
    void stop();
    bool running() const { return running_; }

private:
    struct Mmio {
        MmioRead read;
        MmioWrite write;
    };
    static void onBlock(uc_struct *uc, uint64_t address, uint32_t size, void *self);
    static bool onInvalid(uc_struct *uc, int type, uint64_t address, int size, int64_t value,
                          void *self);
    static void onInterrupt(uc_struct *uc, uint32_t number, void *self);
    static uint64_t onMmioRead(uc_struct *uc, uint64_t offset, unsigned size, void *mmio);
    static void onMmioWrite(uc_struct *uc, uint64_t offset, unsigned size, uint64_t value,
                            void *mmio);

    uc_struct *uc_ = nullptr;
    BlockHook blockHook_ = nullptr;
    void *blockContext_ = nullptr;
    std::map<uint32_t, std::unique_ptr<Mmio>> mmio_;
    bool running_ = false;
    bool stopRequested_ = false;
    CpuStop lastFault_;
    bool faulted_ = false;
};

}  // namespace boardsim
