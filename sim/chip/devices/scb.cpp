/*
 * Serves the system control registers, whose state lives in two places: some words are kept here,
 * while pending, active, enable, priority and lazy floating-point state is read from and written
 * to the shared exception model. CCR is kept here, and applyCcr() copies the bits the model needs
 * into its controls at construction, on reset and after a change. Listeners carry the effects
 * outward: one for changes to what config() reports, one for trace enable and one for a requested
 * system reset. Faults come in through recordFault(), which sets status bits that firmware clears
 * by writing ones.
 */
#include "chip/devices/scb.h"

namespace boardsim {

namespace {

constexpr uint32_t kCfsrBits = 0x030FBFBB;  // the status bits of MMFSR, BFSR, UFSR
// This mask and kCfsrBits serve twice, as the registers' writable bits and as the filter in
// recordFault(), so a fault cannot set a status bit that firmware has no way to clear.
constexpr uint32_t kHfsrBits = fsr::kVecttbl | fsr::kForced | fsr::kDebugevt;

constexpr uint32_t kNmi = static_cast<uint32_t>(Exception::Nmi);
constexpr uint32_t kMemManage = static_cast<uint32_t>(Exception::MemManage);
constexpr uint32_t kBusFault = static_cast<uint32_t>(Exception::BusFault);
constexpr uint32_t kUsageFault = static_cast<uint32_t>(Exception::UsageFault);
constexpr uint32_t kSvCall = static_cast<uint32_t>(Exception::SvCall);
constexpr uint32_t kDebugMonitor = static_cast<uint32_t>(Exception::DebugMonitor);
constexpr uint32_t kPendSv = static_cast<uint32_t>(Exception::PendSv);
constexpr uint32_t kSysTick = static_cast<uint32_t>(Exception::SysTick);

// ICSR
constexpr uint32_t kRetToBase = 1u << 11;
constexpr uint32_t kIsrPending = 1u << 22;
constexpr uint32_t kPendStClr = 1u << 25;
constexpr uint32_t kPendStSet = 1u << 26;
constexpr uint32_t kPendSvClr = 1u << 27;
constexpr uint32_t kPendSvSet = 1u << 28;
constexpr uint32_t kNmiPendSet = 1u << 31;
// RETTOBASE and ISRPENDING are left out because readIcsr() computes them.
constexpr uint32_t kIcsrWritable = kPendStClr | kPendStSet | kPendSvClr | kPendSvSet | kNmiPendSet;

// AIRCR
constexpr uint32_t kVectReset = 1u << 0;
constexpr uint32_t kVectClrActive = 1u << 1;

// SCR: SLEEPONEXIT, SLEEPDEEP, SEVONPEND.
constexpr uint32_t kSleepOnExit = 1u << 1;
constexpr uint32_t kSevOnPend = 1u << 4;

// SHCSR: each bit and the exception it is the active, pending or enable
// bit of.
struct ShcsrBit {
    // A bit position, not a mask: readShcsr() and writeShcsr() shift by it.
    uint32_t bit;
    uint32_t exception;
    enum { Active, Pending, Enable } kind;
};
constexpr ShcsrBit kShcsrBits[] = {
    {0, kMemManage, ShcsrBit::Active},     {1, kBusFault, ShcsrBit::Active},
    {3, kUsageFault, ShcsrBit::Active},    {7, kSvCall, ShcsrBit::Active},
    {8, kDebugMonitor, ShcsrBit::Active},  {10, kPendSv, ShcsrBit::Active},
    {11, kSysTick, ShcsrBit::Active},      {12, kUsageFault, ShcsrBit::Pending},
    {13, kMemManage, ShcsrBit::Pending},   {14, kBusFault, ShcsrBit::Pending},
    {15, kSvCall, ShcsrBit::Pending},      {16, kMemManage, ShcsrBit::Enable},
    {17, kBusFault, ShcsrBit::Enable},     {18, kUsageFault, ShcsrBit::Enable},
};
// Exactly the positions listed in kShcsrBits: 0, 1, 3, 7, 8 and 10 to 18. A row added there needs
// its bit here too, or writes to it are masked off.
constexpr uint32_t kShcsrWritable = 0x0007FD8B;

// FPCCR: LSPACT, USER, THREAD, HFRDY, MMRDY, BFRDY, MONRDY, LSPEN, ASPEN.
constexpr uint32_t kFpccrWritable = 0xC000017B;

}  // namespace

// CCR: NONBASETHRDENA, USERSETMPEND, the two traps, BFHFNMIGN, STKALIGN.
// CPACR: only CP10 and CP11 exist. The rows whose state is the exception
// model's keep nothing of their own: their reads come from the model.
const Register Scb::kRegisters[] = {
    {.offset = kCpuid, .name = "CPUID", .reset = kCpuidM4, .access = Access::ReadOnly},
    {.offset = kIcsr, .name = "ICSR", .writable = kIcsrWritable,
     .read = readEffect<&Scb::readIcsr>, .write = writeEffect<&Scb::writeIcsr>},
    {.offset = kVtor, .name = "VTOR", .writable = kVtorWritable, .write = writeEffect<&Scb::writeVtor>},
    {.offset = kAircr, .name = "AIRCR", .read = readEffect<&Scb::readAircr>,
     .write = writeEffect<&Scb::writeAircr>},
    {.offset = kScr, .name = "SCR", .writable = 0x16, .write = writeEffect<&Scb::writeScr>},
    {.offset = kCcr, .name = "CCR", .reset = kCcrReset, .writable = 0x0000031B,
     .write = writeEffect<&Scb::writeControl>},
    {.offset = kShpr1, .name = "SHPR", .writable = 0xFFFFFFFF, .count = 3,
     .read = readEffect<&Scb::readShpr>, .write = writeEffect<&Scb::writeShpr>},
    {.offset = kShcsr, .name = "SHCSR", .writable = kShcsrWritable,
     .read = readEffect<&Scb::readShcsr>, .write = writeEffect<&Scb::writeShcsr>},
    {.offset = kCfsr, .name = "CFSR", .writable = kCfsrBits, .access = Access::WriteOneClear},
    {.offset = kHfsr, .name = "HFSR", .writable = kHfsrBits, .access = Access::WriteOneClear},
    {.offset = kMmfar, .name = "MMFAR"},
    {.offset = kBfar, .name = "BFAR"},
    {.offset = kCpacr, .name = "CPACR", .writable = 0x00F00000,
     .write = writeEffect<&Scb::writeControl>},
    // TRCENA, the monitor bits and the vector catches.
    {.offset = kDemcr, .name = "DEMCR", .writable = 0x010F07F1, .write = writeEffect<&Scb::writeDemcr>},
    {.offset = kFpccr, .name = "FPCCR", .writable = kFpccrWritable,
     .read = readEffect<&Scb::readFpccr>, .write = writeEffect<&Scb::writeFpccr>},
    {.offset = kFpcar, .name = "FPCAR", .writable = 0xFFFFFFF8,
     .read = readEffect<&Scb::readFpcar>, .write = writeEffect<&Scb::writeFpcar>},
    {.offset = kFpdscr, .name = "FPDSCR", .writable = 0x07C00000},
};

Scb::Scb(ExceptionModel &exceptions) : Device("scs", kBase, 0x1000, kRegisters), exceptions_(exceptions) {
    // The model's controls have to match CCR's reset value before any register is written.
    applyCcr();
}

// applyCcr() reads the stored CCR, so that word must already be back at its reset value when this
// runs. The AIRCR warning may then appear once more.
void Scb::resetState() {
    warnedDebugOnly_ = false;
    applyCcr();
}

// Passes on only the bits the model acts on. The unaligned and divide-by-zero traps reach the core
// through config() instead, and stack alignment goes both ways.
void Scb::applyCcr() {
    ExceptionModel::Controls &controls = exceptions_.controls();
    controls.stackAlign = (reg(kCcr) & kCcrStackAlign) != 0;
    controls.nonBaseThread = (reg(kCcr) & kCcrNonBaseThread) != 0;
    controls.ignoreBusFaults = (reg(kCcr) & kCcrBfhfnmign) != 0;
}

// Shared by CCR and CPACR. Writing the value already held returns early, so the listener does not
// run for nothing. The order matters after that: applyCcr() and config() read the stored words, so
// `stored` is set first and the listener is called last. For a CPACR write, applyCcr() merely
// copies the same CCR bits again.
void Scb::writeControl(unsigned, uint32_t value, uint32_t &stored) {
    if (stored == value) return;
    stored = value;
    applyCcr();
    if (configListener_) configListener_();
}

// config() also reports the model's lazyPending(), so a change of that state is a configuration
// change although no word stored here has to differ.
void Scb::lazyStateChanged() {
    if (configListener_) configListener_();
}

void Scb::writeDemcr(unsigned, uint32_t value, uint32_t &stored) {
    // Taken before the store, so that the listener hears only real changes of TRCENA and not
    // writes to the other DEMCR bits.
    const bool was = (stored & kDemcrTrcena) != 0;
    stored = value;
    if (traceListener_ && was != traceEnabled()) traceListener_(traceEnabled());
}

CoreConfig Scb::config() const {
    CoreConfig config;
    // Every bit of the mask must be set: partial access counts as the unit being off.
    config.fpuEnabled = (reg(kCpacr) & kCpacrFpuFull) == kCpacrFpuFull;
    config.unalignTrap = (reg(kCcr) & kCcrUnalignTrap) != 0;
    config.divZeroTrap = (reg(kCcr) & kCcrDivZeroTrap) != 0;
    config.stackAlign = (reg(kCcr) & kCcrStackAlign) != 0;
    config.lazyFp = exceptions_.lazyPending();
    return config;
}

// Built afresh from the model on each read. With SysTick (15) active alone and exception 16 the
// highest pending, the parts are 0xF, RETTOBASE 0x800, 16 << 12 = 0x10000 and ISRPENDING 0x400000,
// together 0x0041080F.
uint32_t Scb::readIcsr(unsigned, uint32_t) {
    uint32_t value = exceptions_.current();
    // Also set when nothing is active, since the count is then 0.
    if (exceptions_.activeCount() <= 1) value |= kRetToBase;
    value |= (exceptions_.highestPending() & kIpsrMask) << 12;
    // Starts at the first interrupt line, so a pending system exception such as PendSV does not
    // set ISRPENDING. One pending line is enough to stop the search.
    for (uint32_t n = kFirstInterrupt; n < kExceptionCount; ++n) {
        if (exceptions_.pending(n)) {
            value |= kIsrPending;
            break;
        }
    }
    if (exceptions_.pending(kSysTick)) value |= kPendStSet;
    if (exceptions_.pending(kPendSv)) value |= kPendSvSet;
    if (exceptions_.pending(kNmi)) value |= kNmiPendSet;
    return value;
}

void Scb::writeIcsr(unsigned, uint32_t value, uint32_t &stored) {
    // Nothing is kept, so a later write to one byte cannot repeat an earlier set or clear request
    // from the other lanes.
    stored = 0;
    if (value & kNmiPendSet) exceptions_.setPending(kNmi, true);
    if (value & kPendSvSet) exceptions_.setPending(kPendSv, true);
    // The clear comes after the set, so a write with both bits leaves PendSV not pending; SysTick
    // below follows the same order.
    if (value & kPendSvClr) exceptions_.setPending(kPendSv, false);
    if (value & kPendStSet) exceptions_.setPending(kSysTick, true);
    if (value & kPendStClr) exceptions_.setPending(kSysTick, false);
}

void Scb::writeVtor(unsigned, uint32_t value, uint32_t &stored) {
    stored = value;
    exceptions_.controls().vtor = value;
}

uint32_t Scb::readAircr(unsigned, uint32_t) {
    return kVectKeyStat << 16 | exceptions_.prigroup() << 8;  // little-endian: bit 15 clear
}

void Scb::writeAircr(unsigned, uint32_t value, uint32_t &stored) {
    stored = 0;
    // A write without the key is ignored.
    if (value >> 16 != kVectKey) return;
    // PRIGROUP is bits 10:8: a low half of 0x0500 selects group 5.
    exceptions_.setPrigroup((value >> 8) & 7);
    if ((value & (kVectReset | kVectClrActive)) && !warnedDebugOnly_) {
        warnedDebugOnly_ = true;
        warn("scs: AIRCR.VECTRESET and VECTCLRACTIVE act only while the core is halted by a "
             "debugger (otherwise unpredictable): the write's bits 1:0 are ignored");
    }
    // Comes last, once the write's other fields have been dealt with, so nothing here touches the
    // model after the listener has run. With no listener set, the request has no effect.
    if ((value & kAircrSysResetReq) && resetListener_) resetListener_();
}

// The writable mask 0x16 admits bits 1, 2 and 4. Bit 2, SLEEPDEEP, is stored and reads back but is
// not passed to the model.
void Scb::writeScr(unsigned, uint32_t value, uint32_t &stored) {
    stored = value;
    exceptions_.controls().sleepOnExit = (value & kSleepOnExit) != 0;
    exceptions_.controls().sevOnPend = (value & kSevOnPend) != 0;
}

// SHPR1 holds MemManage, BusFault, UsageFault (4-6); SHPR2 SVCall (11) in
// its top byte; SHPR3 DebugMonitor (12), PendSV (14), SysTick (15). The
// other fields are reserved and read as zero.
uint32_t Scb::readShpr(unsigned index, uint32_t) {
    uint32_t value = 0;
    for (uint32_t lane = 0; lane < 4; ++lane) {
        // Each byte is one exception, counted from 4: index 1, lane 3 is 11 (SVCall) and index 2,
        // lane 3 is 15 (SysTick).
        const uint32_t number = 4 + 4 * index + lane;
        if (number == 7 || (number >= 8 && number <= 10) || number == 13) continue;
        value |= static_cast<uint32_t>(exceptions_.priorityField(number)) << (8 * lane);
    }
    return value;
}

void Scb::writeShpr(unsigned index, uint32_t value, uint32_t &stored) {
    // Keeps the whole word so that a write to one byte carries the other lanes' last written
    // fields back to the model instead of zeros.
    stored = value;
    for (uint32_t lane = 0; lane < 4; ++lane) {
        const uint32_t number = 4 + 4 * index + lane;
        // Must skip the same numbers as readShpr(), so that reserved fields never reach the model.
        if (number == 7 || (number >= 8 && number <= 10) || number == 13) continue;
        exceptions_.setPriorityField(number, static_cast<uint8_t>(value >> (8 * lane)));
    }
}

// Collects one state per table row: SVCall active and UsageFault enabled read as bits 7 and 18,
// 0x00040080.
uint32_t Scb::readShcsr(unsigned, uint32_t) {
    uint32_t value = 0;
    for (const ShcsrBit &bit : kShcsrBits) {
        bool on = false;
        switch (bit.kind) {
            case ShcsrBit::Active: on = exceptions_.active(bit.exception); break;
            case ShcsrBit::Pending: on = exceptions_.pending(bit.exception); break;
            case ShcsrBit::Enable: on = exceptions_.enabled(bit.exception); break;
        }
        if (on) value |= 1u << bit.bit;
    }
    return value;
}

// Unlike ICSR, a 0 bit acts too: every row is set to the bit written. Writing 0x00070000 enables
// the three faults and also clears all the active and pending states in the table, so changing one
// bit takes a read-modify-write of the word.
void Scb::writeShcsr(unsigned, uint32_t value, uint32_t &stored) {
    stored = value;
    for (const ShcsrBit &bit : kShcsrBits) {
        const bool on = (value >> bit.bit) & 1;
        switch (bit.kind) {
            case ShcsrBit::Active: exceptions_.setActive(bit.exception, on); break;
            case ShcsrBit::Pending: exceptions_.setPending(bit.exception, on); break;
            case ShcsrBit::Enable: exceptions_.setEnabled(bit.exception, on); break;
        }
    }
}

uint32_t Scb::readFpccr(unsigned, uint32_t) { return exceptions_.fpccr(); }

void Scb::writeFpccr(unsigned, uint32_t value, uint32_t &stored) {
    stored = value;
    // Sampled before setFpccr(), which may change it; the listener then runs only if the write
    // turned the lazy state on or off.
    const bool lazyBefore = exceptions_.lazyPending();
    exceptions_.setFpccr(value);
    if (exceptions_.lazyPending() != lazyBefore) lazyStateChanged();
}

uint32_t Scb::readFpcar(unsigned, uint32_t) { return exceptions_.fpcar(); }

void Scb::writeFpcar(unsigned, uint32_t value, uint32_t &stored) {
    stored = value;
    exceptions_.setFpcar(value);
}

// Status bits are ORed in, so those of earlier faults stay until firmware clears them. The address
// registers are overwritten only when the fault brings an address and marks it valid for that
// register; otherwise they keep the previous one.
void Scb::recordFault(const Fault &fault) {
    reg(kCfsr) |= fault.cfsr & kCfsrBits;
    reg(kHfsr) |= fault.hfsr & kHfsrBits;
    if (fault.address && (fault.cfsr & fsr::kBfarvalid)) reg(kBfar) = *fault.address;
    if (fault.address && (fault.cfsr & fsr::kMmarvalid)) reg(kMmfar) = *fault.address;
}

}  // namespace boardsim
