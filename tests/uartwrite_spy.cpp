/*
 * Stands in front of the console's UARTwrite: each call is logged, then forwarded to the next
 * definition in the library search order. Both logs grow until Reset clears them.
 */
#include "uartwrite_spy.h"

#include <dlfcn.h>

#include <cstdint>
#include <cstdlib>

namespace spy {
namespace {

std::vector<std::string> &Log() {
    static std::vector<std::string> log;
    return log;
}

std::vector<std::string> &FullLog() {
    static std::vector<std::string> log;
    return log;
}

}  // namespace

void Reset() {
    Log().clear();
    FullLog().clear();
}
const std::vector<std::string> &Writes() { return Log(); }
const std::vector<std::string> &AllWrites() { return FullLog(); }

}  // namespace spy

extern "C" int UARTwrite(const char *pcBuf, uint32_t ui32Len) {
    using Write = int (*)(const char *, uint32_t);
    static const Write real = [] {
        auto found = reinterpret_cast<Write>(dlsym(RTLD_NEXT, "UARTwrite"));
        if (found == nullptr) {
            std::abort();
        }
        return found;
    }();
    // Copies by length before forwarding, so zero bytes are kept and later buffer changes don't
    // matter.
    spy::FullLog().emplace_back(pcBuf, ui32Len);
    if (ui32Len != 0) {
        spy::Log().emplace_back(pcBuf, ui32Len);
    }
    return real(pcBuf, ui32Len);
}
