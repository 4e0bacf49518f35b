/*
 * Turns exception numbers into text: exceptionLabel words interrupt lines itself and leaves the
 * rest to exceptionName, whose fallback word it recognises by comparing strings.
 */
#include "core/exceptions.h"

namespace boardsim {

const char *exceptionName(Exception exception) {
    switch (exception) {
        case Exception::None: return "none";
        case Exception::Nmi: return "NMI";
        case Exception::HardFault: return "HardFault";
        case Exception::MemManage: return "MemManage";
        case Exception::BusFault: return "BusFault";
        case Exception::UsageFault: return "UsageFault";
        case Exception::SvCall: return "SVCall";
        case Exception::DebugMonitor: return "DebugMonitor";
        case Exception::PendSv: return "PendSV";
        case Exception::SysTick: return "SysTick";
    }
    // Numbers without an enumerator, such as 1 or 40, get past the switch and are told apart by
    // range.
    return static_cast<uint32_t>(exception) >= kFirstInterrupt ? "interrupt" : "exception";
}

std::string exceptionLabel(uint32_t number) {
    if (number >= kFirstInterrupt) {
        return "IRQ " + std::to_string(number - kFirstInterrupt) + " (exception " +
               std::to_string(number) + ")";
    }
    const char *name = exceptionName(static_cast<Exception>(number));
    // 7 has only the generic word, so it becomes "exception 7"; rewording that fallback must
    // change this test too.
    return std::string(name) == "exception" ? "exception " + std::to_string(number) : name;
}

}  // namespace boardsim
