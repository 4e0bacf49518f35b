// The fake driver library: every ROM operation the firmware declares,
// generated from its rows in driverlib.h, recording each call and answering
// from the test's script (fake_driverlib.h).
#include "fake_driverlib.h"

#include <cstdio>
#include <initializer_list>

#include "driverlib.h"

namespace fake {
namespace {

struct State {
    Script script;
    std::vector<std::string> calls;
    std::string wire;
    uint32_t lastCharBase = 0;
    bool lastWasChar = false;
    int passesRun = 0;
    int statusPollsThisPass = 0;
};

State &S() {
    static State state;
    return state;
}

void Record(const char *name, std::initializer_list<uint32_t> args) {
    std::string entry = std::string(name) + "(";
    const char *sep = "";
    for (uint32_t arg : args) {
        char text[16];
        std::snprintf(text, sizeof text, "%s0x%x", sep, arg);
        entry += text;
        sep = ", ";
    }
    S().calls.push_back(entry + ")");
    S().lastWasChar = false;
}

}  // namespace

void Reset(Script script) {
    S() = State{};
    S().script = std::move(script);
}

const std::vector<std::string> &Calls() { return S().calls; }
const std::string &Wire() { return S().wire; }

// What the fake does for each ROM operation. By default it records the call
// with its arguments and answers zero (or nothing); the operations the script
// steers, and those whose call is not one plain entry, have their own.
template <auto Operation>
struct Behaviour {
    template <typename... Args>
    static auto Run(const char *name, Args... args) {
        Record(name, {static_cast<uint32_t>(args)...});
        using Result = decltype(Operation(args...));
        return Result();
    }
};

template <>
struct Behaviour<&SysCtlPeripheralReady> {
    static bool Run(const char *name, uint32_t ui32Peripheral) {
        Record(name, {ui32Peripheral});
        int &pending = S().script.notReadyPolls[ui32Peripheral];
        if (pending > 0) {
            pending--;
            return false;
        }
        return true;
    }
};

template <>
struct Behaviour<&SysCtlPeripheralPresent> {
    static bool Run(const char *name, uint32_t ui32Peripheral) {
        Record(name, {ui32Peripheral});
        return S().script.absent.count(ui32Peripheral) == 0;
    }
};

template <>
struct Behaviour<&UARTCharPut> {
    static void Run(const char *name, uint32_t ui32Base, unsigned char ucData) {
        auto &s = S();
        if (!s.lastWasChar || s.lastCharBase != ui32Base) {
            Record(name, {ui32Base});
            s.calls.back().pop_back();  // ")" : the characters follow
            s.calls.back() += ", \"\")";
            s.lastWasChar = true;
            s.lastCharBase = ui32Base;
        }
        std::string &entry = s.calls.back();
        entry.insert(entry.size() - 2, 1, static_cast<char>(ucData));
        s.wire += static_cast<char>(ucData);
    }
};

template <>
struct Behaviour<&ADCProcessorTrigger> {
    static void Run(const char *name, uint32_t ui32Base, uint32_t ui32SequenceNum) {
        auto &s = S();
        if (s.passesRun == s.script.passes) {
            throw EndOfScript{};
        }
        s.passesRun++;
        s.statusPollsThisPass = 0;
        Record(name, {ui32Base, ui32SequenceNum});
    }
};

template <>
struct Behaviour<&ADCIntStatus> {
    static uint32_t Run(const char *name, uint32_t ui32Base, uint32_t ui32SequenceNum,
                        bool bMasked) {
        auto &s = S();
        Record(name, {ui32Base, ui32SequenceNum, bMasked});
        return s.statusPollsThisPass++ < s.script.statusZeroPolls ? 0 : 1u << ui32SequenceNum;
    }
};

template <>
struct Behaviour<&ADCSequenceDataGet> {
    static int32_t Run(const char *name, uint32_t ui32Base, uint32_t ui32SequenceNum,
                       uint32_t *pui32Buffer) {
        auto &s = S();
        Record(name, {ui32Base, ui32SequenceNum});
        if (s.script.results.empty()) {
            return 0;
        }
        const std::vector<uint32_t> pass = s.script.results.front();
        s.script.results.pop_front();
        for (size_t i = 0; i < pass.size(); i++) {
            pui32Buffer[i] = pass[i];
        }
        return static_cast<int32_t>(pass.size());
    }
};

// Binds an operation's name to its behaviour; called with the operation's
// arguments, it runs the behaviour.
template <auto Operation>
struct Call {
    const char *name;
    template <typename... Args>
    auto operator()(Args... args) const {
        return Behaviour<Operation>::Run(name, args...);
    }
};

}  // namespace fake

// Every ROM operation, defined from the firmware's own rows (driverlib.h),
// so an operation the firmware starts to call needs no copy of its type here.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define FAKE_OPERATION(table, slot, result, name, params, args) \
    result name params { return fake::Call<&name>{#name} args; }
// NOLINTEND(bugprone-macro-parentheses)

extern "C" {

ADCSTREAM_ROM_OPERATIONS(FAKE_OPERATION)

// Linked into the image rather than taken from the ROM; recorded like the
// operations.
void ADCClockConfigSet(uint32_t ui32Base, uint32_t ui32Config, uint32_t ui32ClockDiv) {
    fake::Record("ADCClockConfigSet", {ui32Base, ui32Config, ui32ClockDiv});
}

}  // extern "C"
