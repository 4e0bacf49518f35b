// The chip's ROM driver library, emulated at the level of its operations.
//
// The ROM image holds, at 0x01000010 + 4·k, a pointer to family k's table of
// Thumb function addresses. Every slot of every table points to a stub of
// its own (a `bx lr`), so reaching a stub names (family, slot). The board
// then runs the operation here: arguments from r0-r3, result to r0, and the
// stub returns to the caller. An operation does to the device registers what
// the chip's library does, through the device models, so firmware that reads
// the registers directly sees the same state. Operations use no guest stack.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <string>

#include "chip/clock.h"
#include "chip/devices/sysctl.h"
#include "chip/peripherals.h"

namespace boardsim {

class Cpu;
class MemoryMap;

constexpr uint32_t kRomFamilyTableWords = 0x01000010;  // + 4·k
constexpr unsigned kRomFamilies = 32;
constexpr unsigned kRomSlotsPerFamily = 64;
constexpr uint32_t kRomTables = 0x01000200;  // family tables, 0x100 bytes each
constexpr uint32_t kRomStubs = 0x01004000;   // one 2-byte stub per (family, slot)
constexpr unsigned kRomStubCount = kRomFamilies * kRomSlotsPerFamily;
constexpr uint32_t kRomStubsEnd = kRomStubs + 2 * kRomStubCount;

// What each operation costs the core besides its waits, in system clock cycles.
constexpr uint64_t kRomCallCycles = 20;

enum class WaitKind { TxFifo, PeripheralReady, UartIdle, Poll };

struct RomOperation;

struct RomCall {
    const RomOperation *operation = nullptr;
    unsigned family = 0;
    unsigned slot = 0;
    std::array<uint32_t, 4> args{};
    // The caller's LR, read from `core` the first time it is asked for (a
    // diagnosis, a poll's call site): most calls need their arguments alone.
    // Asked for while the core is still at the stub, as every operation is.
    const Cpu *core = nullptr;
    uint32_t returnAddress() const;
    void setReturnAddress(uint32_t lr) { lr_ = lr; }
    std::string text() const;  // "Name(0x1, 0x2)"

private:
    mutable std::optional<uint32_t> lr_;
};

// What an operation may ask of the board.
class RomHost {
public:
    virtual ~RomHost() = default;
    // Lets time pass until `when` (kNever: the wait cannot end). False when
    // the run ends first; the operation then gives up.
    virtual bool waitUntil(Picos when, WaitKind kind, const RomCall &call,
                           const char *what) = 0;
    // A query gave `answer`; if it is 0 the answer may change at `changesAt`.
    // False when the run ends (the firmware is found waiting forever).
    virtual bool polled(const RomCall &call, uint32_t answer, Picos changesAt) = 0;
    // The operation touched memory the core could not have touched.
    virtual void busFault(const RomCall &call, uint32_t address, bool write) = 0;
    // The operation names something the board does not model (`what`
    // says which); the run ends.
    virtual void unsupported(const RomCall &call, const std::string &what) = 0;
    // Guest memory the operation writes (ADCSequenceDataGet's buffer).
    virtual bool storeWord(uint32_t address, uint32_t value) = 0;
};

struct RomOperation {
    unsigned family;
    unsigned slot;
    const char *name;
    unsigned argCount;
    bool returnsValue;
    uint32_t (*run)(class Rom &rom, const RomCall &call);
    // For a query that may wait forever: why its answer stays 0, as
    // " (the peripheral is absent)", given when it would change (kNever:
    // never); empty when nothing is known.
    std::string (*hint)(class Rom &rom, const RomCall &call, Picos changesAt) = nullptr;
    // The argument that is a character, shown as one in traces; -1: none.
    int charArg = -1;
};

class Rom {
    // Stub index (family · slots per family + slot) to operation.
    static const std::array<const RomOperation *, kRomStubCount> kStubOperations;

public:
    Rom(Clock &clock, MemoryMap &memory, SysCtl &sysctl, Peripherals &peripherals, RomHost &host);

    // Writes the table words, the family tables and the stubs.
    void install(Cpu &cpu) const;

    static bool isStub(uint32_t address) {
        return address >= kRomStubs && address < kRomStubsEnd;
    }
    // The operation for a stub address; nullptr if the slot is not provided.
    static const RomOperation *operationAt(uint32_t stub, unsigned &family, unsigned &slot) {
        const uint32_t index = (stub - kRomStubs) / 2;
        family = index / kRomSlotsPerFamily;
        slot = index % kRomSlotsPerFamily;
        // cppcheck takes the table's element for an integer.
        // cppcheck-suppress CastIntegerToAddressAtReturn
        return kStubOperations[index];
    }
    static std::span<const RomOperation> operations();
    static uint32_t tableWord(unsigned family) { return kRomFamilyTableWords + 4 * family; }

    // Thrown by the helpers when an operation has to give up: a bus fault,
    // or a wait the run ended in. The host has been told already.
    struct Abandon {};

    // Runs the operation; the result is for r0. `trace` gets one line. In
    // line: the board calls it for every ROM call.
    uint32_t call(const RomCall &call, std::ostream *trace) {
        const Picos start = clock_.now();
        clock_.advanceCycles(kRomCallCycles);
        uint32_t result = 0;
        bool completed = true;
        try {
            result = call.operation->run(*this, call);
        } catch (const Abandon &) {
            completed = false;
        }
        if (trace) traceCall(*trace, call, start, completed ? std::optional(result) : std::nullopt);
        return result;
    }
    // Why a query's answer stays 0 (RomOperation::hint), for a diagnosis.
    std::string hint(const RomCall &call, Picos changesAt) {
        return call.operation && call.operation->hint ? call.operation->hint(*this, call, changesAt)
                                                      : "";
    }

    // Helpers for the operations.
    Clock &clock() { return clock_; }
    SysCtl &sysctl() { return sysctl_; }
    MemoryMap &memory() { return memory_; }
    Peripherals &peripherals() { return peripherals_; }
    RomHost &host() { return host_; }
    uint32_t readReg(const RomCall &call, uint32_t address);
    // The same read on `model` (readyModel's, for the block at `address`)
    // without the bus's look-up and listener; over the bus when it is null.
    uint32_t readReg(const RomCall &call, Device *model, uint32_t address) {
        return model ? model->read(address - model->base(), 4) : readReg(call, address);
    }

    void writeReg(const RomCall &call, uint32_t address, uint32_t value);
    // The same write on `model` (readyModel's) without the bus's look-up and
    // listener; over the bus when it is null.
    void writeReg(const RomCall &call, Device *model, uint32_t address, uint32_t value) {
        if (model) {
            model->write(address - model->base(), value, 4);
        } else {
            writeReg(call, address, value);
        }
    }
    void modifyReg(const RomCall &call, uint32_t address, uint32_t clear, uint32_t set);
    // Waits until the peripheral whose block starts at `base` is ready (a
    // few cycles after its clock came on), as touching it earlier would
    // fail. A base the board has no block at ends the run.
    const Peripherals::Block &awaitReady(const RomCall &call, uint32_t base);
    // The model at `base` when the core's accesses would reach it (there
    // and clocked), once it is ready (awaitReady's wait), for an operation
    // that acts on it without the bus; nullptr, with nothing waited for,
    // otherwise.
    template <typename T> T *readyModel(const RomCall &call, uint32_t base) {
        const Peripherals::Block *block = peripherals_.blockOf<T>(base);
        if (!block) return nullptr;
        T *model = static_cast<T *>(block->device.get());
        // kNever: not present or its clock is off.
        const Picos ready = sysctl_.readyAt(static_cast<uint32_t>(block->row->family), block->row->instance);
        if (ready == kNever) return nullptr;
        if (ready > clock_.now()) awaitReady(call, base);
        return model;
    }
    // readyModel's answer, for an operation that acts on the model while
    // there is one and over the bus otherwise; a base with no block at all
    // has ended the run first (awaitReady).
    template <typename T> T *modelOrBus(const RomCall &call, uint32_t base) {
        T *model = readyModel<T>(call, base);
        if (!model) awaitReady(call, base);
        return model;
    }
    // Ends the run: the operation names something the board lacks.
    [[noreturn]] void unsupported(const RomCall &call, const std::string &what);

private:
    // The trace's line for a call; no result: it did not complete.
    static void traceCall(std::ostream &trace, const RomCall &call, Picos start,
                          std::optional<uint32_t> result);

    Clock &clock_;
    MemoryMap &memory_;
    SysCtl &sysctl_;
    Peripherals &peripherals_;
    RomHost &host_;
};

}  // namespace boardsim
