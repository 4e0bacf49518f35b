// Exceptions as the core takes them, and the words that explain a fault.
//
// Entry: an 8-word frame (r0-r3, r12, lr, return address, xPSR) is stacked
// on the main stack, 8-byte aligned (xPSR bit 9 records the extra word),
// LR becomes EXC_RETURN 0xFFFFFFF9 and the handler comes from the vector
// table. The firmware enables no configurable fault handler, so bus and
// usage faults escalate to a hard fault.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace boardsim {

class Cpu;
struct ElfImage;

enum class Exception : uint32_t {
    None = 0,
    Nmi = 2,
    HardFault = 3,
    MemManage = 4,
    BusFault = 5,
    UsageFault = 6,
    SvCall = 11,
};

const char *exceptionName(Exception exception);

constexpr uint32_t kExcReturnThreadMsp = 0xFFFFFFF9;
constexpr uint32_t kStackOverflowWindow = 4096;  // below SRAM: a stack run over

// One fault, as the diagnosis reports it.
struct Fault {
    Exception taken = Exception::HardFault;  // the exception the core enters
    Exception raised = Exception::None;      // what escalated to it, if anything
    uint32_t pc = 0;                         // the faulting instruction
    std::optional<uint32_t> address;         // the data address, for bus faults
    std::string cause;                       // "store to flash", ...
};

// Enters the exception: stacks the frame, sets LR and PC. Returns false and
// says why when the frame cannot be stacked or there is no handler: the core
// locks up then.
bool enterException(Cpu &cpu, Exception exception, uint32_t returnAddress, std::string &whyNot);

// The instruction in [blockStart, blockStart + blockSize) that accessed
// faultAddress, judged from the registers as the fault left them (the
// instructions before it have run, it has not); blockStart if none matches.
uint32_t locateFaultingInstruction(const Cpu &cpu, uint32_t blockStart, uint32_t blockSize,
                                   uint32_t faultAddress);

// "ldr r2, [r1]" for the instruction at address, or "" when unreadable.
std::string disassemble(const Cpu &cpu, uint32_t address, unsigned *length = nullptr);

// "0x00000344".
std::string hex32(uint32_t value);

// "0x00000344 (main+0x18)" or "0x00000344" without a symbol.
std::string codeAddress(uint32_t address, const ElfImage *image);

// The multi-line diagnosis of a fault whose handler parked at parkedAt.
std::string describeFault(const Cpu &cpu, const Fault &fault, const ElfImage *image,
                          std::optional<uint32_t> parkedAt);

}  // namespace boardsim
