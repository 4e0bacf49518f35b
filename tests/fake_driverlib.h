// Host fake of the driver-library layer: records every call in order and
// answers the queries from a script, so the firmware's own sources run on the
// host unchanged.
#ifndef ADCSTREAM_TESTS_FAKE_DRIVERLIB_H
#define ADCSTREAM_TESTS_FAKE_DRIVERLIB_H

#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace fake {

// Thrown by ADCProcessorTrigger once the scripted number of passes has run,
// which is how a test leaves the firmware's endless loop.
struct EndOfScript {};

struct Script {
    std::set<uint32_t> absent;                    // peripherals not on the chip
    std::map<uint32_t, int> notReadyPolls;        // zero answers before ready
    int statusZeroPolls = 0;                      // zero answers per pass
    std::deque<std::vector<uint32_t>> results;    // converter results per pass
    int passes = 0;                               // passes before EndOfScript
};

// Resets the log, the wire and the script.
void Reset(Script script = {});

// Calls in order, as "Name(0x.., 0x..)". Consecutive UARTCharPut calls to one
// base collapse into one entry holding the characters they sent.
const std::vector<std::string> &Calls();

// Every character handed to UARTCharPut, in order.
const std::string &Wire();

}  // namespace fake

#endif  // ADCSTREAM_TESTS_FAKE_DRIVERLIB_H
