// Records each call of UARTwrite made by the console itself (the console is
// loaded as a shared library, so its internal calls can be interposed) and
// passes it on to the real UARTwrite.
#ifndef ADCSTREAM_TESTS_UARTWRITE_SPY_H
#define ADCSTREAM_TESTS_UARTWRITE_SPY_H

#include <string>
#include <vector>

namespace spy {

void Reset();

// The bytes of every non-empty UARTwrite call, in order.
const std::vector<std::string> &Writes();
// Every call, the empty ones included.
const std::vector<std::string> &AllWrites();

}  // namespace spy

#endif  // ADCSTREAM_TESTS_UARTWRITE_SPY_H
