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
    }
    return "exception";
}

}  // namespace boardsim
