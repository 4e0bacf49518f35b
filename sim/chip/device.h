// The device-model interface: one model per peripheral block.
//
// A model declares its registers once, as a table of `Register` rows:
// offset, name, reset value, the bits software can write, how a write acts
// and, where a register does more than hold its bits, a read or write
// effect (a member function of the model). Device keeps the registers'
// values and does read, write and reset for every model:
//
//   const Register Uart::kRegisters[] = {
//       {.offset = kFr, .name = "FR", .access = Access::ReadOnly,
//        .read = readEffect<&Uart::readFr>},
//       {.offset = kIbrd, .name = "IBRD", .writable = 0xFFFF},
//       ...
//   };
//   Uart::Uart(...) : Device("uart0", base, 0x1000, kRegisters) { ... }
//
// and the model reaches a value with reg(offset). A table that lists every
// register the chip has in the block (the model calls listsEveryRegister())
// has a row with Access::NotModelled for each one the board does not model.
// A guest access to it reads as zero and is ignored, with a warning "not
// modelled" the first time; an access to an offset where the chip has no
// register at all (no row) does the same with the warning "no register at":
// a guest error, told apart from a gap in the board. In a table that does
// not list them all, an offset with no row is only said to be a register
// the board does not model. Bits a row names in `inert` are stored as the chip stores
// them but nothing here acts on them: the first write that sets them away
// from their reset value names them in a warning.
//
// Offsets are from the block's base. Reads and writes narrower than a word
// act on their byte lanes of the word (a narrow write keeps the other lanes).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "chip/clock.h"
#include "core/state.h"

namespace boardsim {

class Device;

// How a write to a register's writable bits acts.
enum class Access : uint8_t {
    ReadWrite,     // the writable bits take the written value
    ReadOnly,      // writes are ignored (the model sets the value)
    WriteOneClear, // a 1 written to a writable bit clears it
    WriteOnly,     // reads give 0; writes go to the write effect only
    NotModelled,   // the chip has it, the board does not: reads 0, ignores writes, warns once
};

// A field of writable bits the board stores without modelling its effect.
struct InertField {
    unsigned low;
    unsigned width;
    const char *name;
};

// A read effect returns what the guest reads, given the element (the index
// in an array of registers) and the stored value.
using ReadEffect = uint32_t (*)(Device &device, unsigned index, uint32_t stored);
// A write effect gets the written value, already limited to the writable
// bits and merged with the stored value's other byte lanes, and does the
// store itself.
using WriteEffect = void (*)(Device &device, unsigned index, uint32_t value, uint32_t &stored);

// The fields are in the order a table row reads (offset, then name); the
// padding that costs is a few bytes per row of a static table.
struct Register {  // NOLINT(clang-analyzer-optin.performance.Padding)
    uint32_t offset;
    const char *name;
    uint32_t reset = 0;
    uint32_t writable = 0xFFFFFFFF;
    Access access = Access::ReadWrite;
    // An array of `count` registers `stride` bytes apart (SSMUX0..3).
    unsigned count = 1;
    uint32_t stride = 4;
    ReadEffect read = nullptr;
    WriteEffect write = nullptr;
    // Names an array's element in traces ("UART" for PP[6] gives PPUART);
    // nullptr: the index in brackets.
    const char *(*elementName)(unsigned index) = nullptr;
    // Writable bits whose effect the board does not model.
    std::span<const InertField> inert = {};
};

// The identification registers at the top of a block (0xFD0-0xFFC, twelve
// words: PeriphID4-7, PeriphID0-3, PCellID0-3): a row `{.offset =
// kIdentification, .name = "", .count = 12, .elementName = identificationName}`.
constexpr uint32_t kIdentification = 0xFD0;
constexpr unsigned kIdentificationWords = 12;
const char *identificationName(unsigned index);

namespace detail {
template <typename Method> struct MemberOf;
template <typename Model, typename Signature> struct MemberOf<Signature Model::*> {
    using type = Model;
};
}  // namespace detail

// Effects as member functions of the model:
//   uint32_t Model::method(unsigned index, uint32_t stored)
//   void Model::method(unsigned index, uint32_t value, uint32_t &stored)
template <auto Method>
uint32_t readEffect(Device &device, unsigned index, uint32_t stored) {
    using Model = typename detail::MemberOf<decltype(Method)>::type;
    return (static_cast<Model &>(device).*Method)(index, stored);
}
template <auto Method>
void writeEffect(Device &device, unsigned index, uint32_t value, uint32_t &stored) {
    using Model = typename detail::MemberOf<decltype(Method)>::type;
    (static_cast<Model &>(device).*Method)(index, value, stored);
}

class Device {
public:
    using Warn = std::function<void(const std::string &)>;

    Device(std::string name, uint32_t base, uint32_t size, std::span<const Register> registers = {});
    virtual ~Device() = default;
    Device(const Device &) = delete;
    Device &operator=(const Device &) = delete;

    const std::string &name() const { return name_; }
    uint32_t base() const { return base_; }
    uint32_t size() const { return size_; }

    // A guest-visible access; `offset` may be any byte of a register for a
    // narrower access.
    virtual uint32_t read(uint32_t offset, unsigned size);
    virtual void write(uint32_t offset, uint32_t value, unsigned size);
    // Every register to its reset value, then the model's own state.
    virtual void reset();

    // Where the one-time warnings go (guest errors, model gaps, the model's own).
    void setWarn(Warn warn) { warn_ = std::move(warn); }
    // The register's name for a trace ("FR", "SSMUX1", "DATA[0x3fc]");
    // empty for an offset no row declares.
    // Virtual for a block made of others (the system control space).
    virtual std::string registerName(uint32_t offset) const;
    bool declares(uint32_t offset) const { return slotOf(offset) >= 0; }
    // Counts the writes to declared registers, and the resets and snapshot
    // restores that set them all: a reader of several registers can tell
    // that none of them changed.
    uint64_t writeCount() const { return writeCount_; }
    std::span<const Register> registers() const { return registers_; }

    // Interrupt outputs: the lines a block drives towards the NVIC (a UART
    // one, ADC0 one per sequencer). The registry row says which NVIC line
    // each output is wired to. A model with outputs overrides all three:
    // whether output `index` is asserted at the clock's current time (the
    // model brings its lazily evaluated state up to now first), and the
    // earliest time after now at which an output may change without a
    // register access (a character leaving, a conversion ending), kNever if
    // none, so a sleeping core can skip straight to it.
    virtual unsigned interruptOutputs() const { return 0; }
    virtual bool interruptAsserted(unsigned index) {
        (void)index;
        return false;
    }
    virtual Picos nextInterruptChange() { return kNever; }
    // True while every output is masked (IM clear): each is low and stays
    // low until a register write unmasks one. A cheap question, asked after
    // every access to the block, so the outputs are looked at only while
    // one can assert.
    virtual bool outputsMasked() const { return false; }

    // The block's part of a board snapshot: its registers' values, then the
    // model's own state (keepState). The same call saves or restores,
    // as the archive says.
    void keepSnapshot(StateArchive &archive) {
        ++writeCount_;  // restoring sets every register (saving costs a look again)
        archive(values_);
        keepState(archive);
    }

protected:
    // The stored value of the register at `offset` (a declared offset; an
    // array element's own offset).
    uint32_t &reg(uint32_t offset) { return values_[static_cast<size_t>(slotOf(offset))]; }
    uint32_t reg(uint32_t offset) const { return values_[static_cast<size_t>(slotOf(offset))]; }
    // Brings lazily evaluated state up to the current time; runs before
    // every access.
    virtual void sync() {}
    // The model's state besides its registers, after they were reset.
    virtual void resetState() {}
    // The table has a row for every register the chip has in the block: an
    // offset without one is the guest's error.
    void listsEveryRegister() { complete_ = true; }
    // The model's state besides its registers, for the board's snapshots:
    // a model with any lists its members here once, `state(fifo_, ...)`
    // (core/state.h). The default: registers only.
    virtual void keepState(StateArchive &state) { (void)state; }
    void warn(const std::string &text) const {
        if (warn_) warn_(text);
    }

private:
    // What a register table and block size make of each register: the same
    // for every block of a model, so built once and shared.
    struct Element {
        const Register *row;
        unsigned index;
    };
    struct Layout {
        std::vector<Element> elements;
        std::vector<int16_t> slots;  // element by word offset, -1: none
    };
    static std::shared_ptr<const Layout> layoutOf(const std::string &name, uint32_t size,
                                                  std::span<const Register> registers);
    int slotOf(uint32_t offset) const {
        const uint32_t word = offset >> 2;
        return word < layout_->slots.size() ? layout_->slots[word] : -1;
    }
    void undeclared(uint32_t offset, bool isWrite);
    void notModelled(uint32_t offset, bool isWrite);
    void checkInert(int slot, const Element &element, uint32_t stored);
    bool warnOnce(uint32_t offset);  // false if the word at offset has warned
    void resetValues();  // every register to its reset value

    std::string name_;
    uint32_t base_;
    uint32_t size_;
    std::span<const Register> registers_;
    std::shared_ptr<const Layout> layout_;
    std::vector<uint32_t> values_;  // by element
    std::vector<bool> warned_;      // by word offset, once there is a warning
    std::vector<bool> inertWarned_; // by element, once its inert bits were named
    Warn warn_;
    uint64_t writeCount_ = 0;
    bool complete_ = false;
};

}  // namespace boardsim
