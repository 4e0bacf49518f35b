// The core's exceptions and fault status as the ARMv7-M architecture names
// them: exception numbers, EXC_RETURN values, frame sizes, the CFSR and HFSR
// bits, one fault as a handler and the diagnosis see it, and what the system
// control block says about how the core checks instructions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace boardsim {

enum class Exception : uint32_t {
    None = 0,
    Nmi = 2,
    HardFault = 3,
    MemManage = 4,
    BusFault = 5,
    UsageFault = 6,
    SvCall = 11,
    DebugMonitor = 12,
    PendSv = 14,
    SysTick = 15,
};

// "UsageFault"; an interrupt line's exception is "interrupt" (see
// exceptionLabel for its number).
const char *exceptionName(Exception exception);
// "SysTick", "IRQ 5 (exception 21)".
std::string exceptionLabel(uint32_t number);

// Exception numbers: 16 system ones, then the chip's interrupt lines.
constexpr uint32_t kFirstInterrupt = 16;
constexpr uint32_t kInterruptLines = 139;
constexpr uint32_t kExceptionCount = kFirstInterrupt + kInterruptLines;  // 155 vectors

// EXC_RETURN: bit 4 clear for the extended (floating-point) frame, bits 3:0
// the mode and stack returned to.
constexpr uint32_t kExcReturnHandler = 0xFFFFFFF1;
constexpr uint32_t kExcReturnThreadMsp = 0xFFFFFFF9;
constexpr uint32_t kExcReturnThreadPsp = 0xFFFFFFFD;
constexpr uint32_t kExcReturnHandlerFp = 0xFFFFFFE1;
constexpr uint32_t kExcReturnThreadMspFp = 0xFFFFFFE9;
constexpr uint32_t kExcReturnThreadPspFp = 0xFFFFFFED;
constexpr uint32_t kExcReturnBasicFrame = 1u << 4;
// Where a locked-up core's pc points.
constexpr uint32_t kLockupAddress = 0xFFFFFFFE;
constexpr uint32_t kBasicFrameWords = 8;
constexpr uint32_t kExtendedFrameWords = 26;  // + s0-s15, FPSCR, reserved
constexpr uint32_t kStackOverflowWindow = 4096;  // below SRAM: a stack run over
constexpr uint32_t kControlNpriv = 1u << 0;
constexpr uint32_t kControlSpsel = 1u << 1;
constexpr uint32_t kControlFpca = 1u << 2;
constexpr uint32_t kIpsrMask = 0x1FF;
constexpr uint32_t kXpsrAligned = 1u << 9;  // in a stacked xPSR: a word was added to align
constexpr uint32_t kXpsrThumb = 1u << 24;

// FPCCR: lazy floating-point state preservation.
namespace fpccr {
constexpr uint32_t kLspact = 1u << 0;   // space is reserved, the state not yet stacked
constexpr uint32_t kUser = 1u << 1;     // the frame was stacked unprivileged
constexpr uint32_t kThread = 1u << 3;   // ... in thread mode
constexpr uint32_t kHfrdy = 1u << 4;    // HardFault could be pended when it was stacked
constexpr uint32_t kMmrdy = 1u << 5;
constexpr uint32_t kBfrdy = 1u << 6;
constexpr uint32_t kMonrdy = 1u << 8;
constexpr uint32_t kLspen = 1u << 30;   // lazy preservation enabled
constexpr uint32_t kAspen = 1u << 31;   // CONTROL.FPCA set by floating-point instructions
constexpr uint32_t kReset = kAspen | kLspen;
}  // namespace fpccr

// Fault status bits: CFSR holds MMFSR (7:0), BFSR (15:8) and UFSR (31:16).
namespace fsr {
constexpr uint32_t kIaccviol = 1u << 0;
constexpr uint32_t kDaccviol = 1u << 1;
constexpr uint32_t kMunstkerr = 1u << 3;
constexpr uint32_t kMstkerr = 1u << 4;
constexpr uint32_t kMlsperr = 1u << 5;
constexpr uint32_t kMmarvalid = 1u << 7;
constexpr uint32_t kIbuserr = 1u << 8;
constexpr uint32_t kPreciserr = 1u << 9;
constexpr uint32_t kImpreciserr = 1u << 10;
constexpr uint32_t kUnstkerr = 1u << 11;
constexpr uint32_t kStkerr = 1u << 12;
constexpr uint32_t kLsperr = 1u << 13;
constexpr uint32_t kBfarvalid = 1u << 15;
constexpr uint32_t kUndefinstr = 1u << 16;
constexpr uint32_t kInvstate = 1u << 17;
constexpr uint32_t kInvpc = 1u << 18;
constexpr uint32_t kNocp = 1u << 19;
constexpr uint32_t kUnaligned = 1u << 24;
constexpr uint32_t kDivbyzero = 1u << 25;
// HFSR
constexpr uint32_t kVecttbl = 1u << 1;
constexpr uint32_t kForced = 1u << 30;
constexpr uint32_t kDebugevt = 1u << 31;
}  // namespace fsr

// The fault status registers as a handler would read them after entry.
struct FaultStatus {
    uint32_t cfsr = 0;
    uint32_t hfsr = 0;
    uint32_t mmfar = 0;
    uint32_t bfar = 0;
};

// One fault, as the diagnosis reports it.
struct Fault {
    Exception taken = Exception::HardFault;  // the exception the core enters
    Exception raised = Exception::None;      // the fault's own class, if it escalated
    uint32_t pc = 0;                         // the faulting instruction
    std::optional<uint32_t> address;         // the data address, for bus faults
    std::string cause;                       // "store to flash", ...
    uint32_t cfsr = 0;                       // the status bits this fault sets
    uint32_t hfsr = 0;
    FaultStatus status;                      // the registers after entry
};

// What the system control block says about how the core checks
// instructions.
struct CoreConfig {
    bool fpuEnabled = false;   // CPACR grants CP10 and CP11
    bool unalignTrap = false;  // CCR.UNALIGN_TRP
    bool divZeroTrap = false;  // CCR.DIV_0_TRP
    bool stackAlign = true;    // CCR.STKALIGN
    bool lazyFp = false;       // FPCCR.LSPACT: the next FP instruction stacks the FP state first
};

}  // namespace boardsim
