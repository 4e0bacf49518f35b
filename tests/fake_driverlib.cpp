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

}  // namespace fake

using fake::Record;
using fake::S;

extern "C" {

void SysCtlClockSet(uint32_t ui32Config) { Record("SysCtlClockSet", {ui32Config}); }

void SysCtlPeripheralEnable(uint32_t ui32Peripheral) {
    Record("SysCtlPeripheralEnable", {ui32Peripheral});
}

bool SysCtlPeripheralReady(uint32_t ui32Peripheral) {
    Record("SysCtlPeripheralReady", {ui32Peripheral});
    int &pending = S().script.notReadyPolls[ui32Peripheral];
    if (pending > 0) {
        pending--;
        return false;
    }
    return true;
}

bool SysCtlPeripheralPresent(uint32_t ui32Peripheral) {
    Record("SysCtlPeripheralPresent", {ui32Peripheral});
    return S().script.absent.count(ui32Peripheral) == 0;
}

void GPIOPinTypeADC(uint32_t ui32Port, uint32_t ui32Pins) {
    Record("GPIOPinTypeADC", {ui32Port, ui32Pins});
}

void GPIOPinConfigure(uint32_t ui32PinConfig) { Record("GPIOPinConfigure", {ui32PinConfig}); }

void GPIOPinTypeUART(uint32_t ui32Port, uint32_t ui32Pins) {
    Record("GPIOPinTypeUART", {ui32Port, ui32Pins});
}

void UARTClockSourceSet(uint32_t ui32Base, uint32_t ui32Source) {
    Record("UARTClockSourceSet", {ui32Base, ui32Source});
}

void UARTConfigSetExpClk(uint32_t ui32Base, uint32_t ui32UARTClk, uint32_t ui32Baud,
                         uint32_t ui32Config) {
    Record("UARTConfigSetExpClk", {ui32Base, ui32UARTClk, ui32Baud, ui32Config});
}

void UARTEnable(uint32_t ui32Base) { Record("UARTEnable", {ui32Base}); }

void UARTCharPut(uint32_t ui32Base, unsigned char ucData) {
    auto &s = S();
    if (!s.lastWasChar || s.lastCharBase != ui32Base) {
        Record("UARTCharPut", {ui32Base});
        s.calls.back().pop_back();  // ")" : the characters follow
        s.calls.back() += ", \"\")";
        s.lastWasChar = true;
        s.lastCharBase = ui32Base;
    }
    std::string &entry = s.calls.back();
    entry.insert(entry.size() - 2, 1, static_cast<char>(ucData));
    s.wire += static_cast<char>(ucData);
}

void ADCSequenceConfigure(uint32_t ui32Base, uint32_t ui32SequenceNum, uint32_t ui32Trigger,
                          uint32_t ui32Priority) {
    Record("ADCSequenceConfigure", {ui32Base, ui32SequenceNum, ui32Trigger, ui32Priority});
}

void ADCSequenceStepConfigure(uint32_t ui32Base, uint32_t ui32SequenceNum, uint32_t ui32Step,
                              uint32_t ui32Config) {
    Record("ADCSequenceStepConfigure", {ui32Base, ui32SequenceNum, ui32Step, ui32Config});
}

void ADCSequenceEnable(uint32_t ui32Base, uint32_t ui32SequenceNum) {
    Record("ADCSequenceEnable", {ui32Base, ui32SequenceNum});
}

void ADCIntClear(uint32_t ui32Base, uint32_t ui32SequenceNum) {
    Record("ADCIntClear", {ui32Base, ui32SequenceNum});
}

void ADCProcessorTrigger(uint32_t ui32Base, uint32_t ui32SequenceNum) {
    auto &s = S();
    if (s.passesRun == s.script.passes) {
        throw fake::EndOfScript{};
    }
    s.passesRun++;
    s.statusPollsThisPass = 0;
    Record("ADCProcessorTrigger", {ui32Base, ui32SequenceNum});
}

uint32_t ADCIntStatus(uint32_t ui32Base, uint32_t ui32SequenceNum, bool bMasked) {
    auto &s = S();
    Record("ADCIntStatus", {ui32Base, ui32SequenceNum, bMasked});
    return s.statusPollsThisPass++ < s.script.statusZeroPolls ? 0 : 1u << ui32SequenceNum;
}

int32_t ADCSequenceDataGet(uint32_t ui32Base, uint32_t ui32SequenceNum, uint32_t *pui32Buffer) {
    auto &s = S();
    Record("ADCSequenceDataGet", {ui32Base, ui32SequenceNum});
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

void ADCClockConfigSet(uint32_t ui32Base, uint32_t ui32Config, uint32_t ui32ClockDiv) {
    Record("ADCClockConfigSet", {ui32Base, ui32Config, ui32ClockDiv});
}

}  // extern "C"
