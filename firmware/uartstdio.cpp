// Serial console: port binding, raw output with line-end translation, and a
// small printf-like formatter.
#include "uartstdio.h"

#include "chip.h"
#include "driverlib.h"

namespace {

constexpr uint32_t kPortCount = 3;

// UART register-block bases and system-control identifiers, by port number.
const uint32_t g_ui32UARTBase[kPortCount] = {kUart0Base, kUart1Base, kUart2Base};
const uint32_t g_ui32UARTPeriph[kPortCount] = {kPeriphUart0, kPeriphUart1, kPeriphUart2};

// Line control for the console: 8 data bits, one stop bit, no parity.
constexpr uint32_t kUartConfig8N1 = 0x60;

const char g_pcHex[] = "0123456789abcdef";

// A numeric field is a sign, at most 14 fill characters and at most 10
// digits; the buffer holds the longest one so every field is one write.
constexpr uint32_t kMaxDigits = 10;
constexpr uint32_t kMaxFill = 14;
constexpr uint32_t kFieldBufferSize = 1 + kMaxFill + kMaxDigits;
static_assert(kFieldBufferSize == 25, "widest field: sign, fill, ten digits");

// Fill is placed only when the remaining width count lies in (1, 16).
constexpr uint32_t kFillLimit = kMaxFill + 2;

const char g_pcError[] = "ERROR";
constexpr uint32_t kErrorLength = sizeof(g_pcError) - 1;

}  // namespace

extern "C" {

uint32_t g_ui32Base;

void UARTStdioConfig(uint32_t ui32PortNum, uint32_t ui32Baud,
                     uint32_t ui32SrcClock) {
    // A port number outside the tables names no UART: treat it as absent.
    if (ui32PortNum >= kPortCount ||
        !SysCtlPeripheralPresent(g_ui32UARTPeriph[ui32PortNum])) {
        return;
    }
    g_ui32Base = g_ui32UARTBase[ui32PortNum];
    SysCtlPeripheralEnable(g_ui32UARTPeriph[ui32PortNum]);
    UARTConfigSetExpClk(g_ui32Base, ui32SrcClock, ui32Baud, kUartConfig8N1);
    UARTEnable(g_ui32Base);
}

int UARTwrite(const char *pcBuf, uint32_t ui32Len) {
    // While no port is bound the bytes are taken and dropped.
    const uint32_t ui32Base = g_ui32Base;
    if (ui32Base == 0 || ui32Len == 0) {
        return static_cast<int>(ui32Len);
    }
    // Tested at the bottom: one branch per byte.
    uint32_t uIdx = 0;
    do {
        // The byte is read again after the carriage return's call rather
        // than held in a register across it: one register less to save.
        if (pcBuf[uIdx] == '\n') {
            UARTCharPut(ui32Base, '\r');
        }
        UARTCharPut(ui32Base, static_cast<unsigned char>(pcBuf[uIdx]));
        uIdx++;
    } while (uIdx < ui32Len);
    return static_cast<int>(ui32Len);
}

void UARTprintf(const char *pcString, ...) {
    va_list vaArgP;
    va_start(vaArgP, pcString);
    UARTvprintf(pcString, vaArgP);
    va_end(vaArgP);
}

void UARTvprintf(const char *pcString, va_list vaArgP) {
    while (*pcString != '\0') {
        // Literal run up to the next '%' or the terminator.
        const char *pcEnd = pcString;
        while (*pcEnd != '%' && *pcEnd != '\0') {
            pcEnd++;
        }
        UARTwrite(pcString, static_cast<uint32_t>(pcEnd - pcString));
        pcString = pcEnd;
        if (*pcString != '%') {
            break;
        }
        pcString++;

        // Width digits; a '0' before any other digit selects zero fill.
        uint32_t ui32Count = 0;
        char cFill = ' ';
        while (*pcString >= '0' && *pcString <= '9') {
            if (*pcString == '0' && ui32Count == 0) {
                cFill = '0';
            }
            ui32Count = ui32Count * 10 + static_cast<uint32_t>(*pcString - '0');
            pcString++;
        }

        uint32_t ui32Idx;
        uint32_t ui32Value;
        uint32_t ui32Base = 10;
        uint32_t ui32Neg = 0;
        switch (*pcString++) {
            case 'c': {
                const char cOut = static_cast<char>(va_arg(vaArgP, uint32_t));
                UARTwrite(&cOut, 1);
                continue;
            }

            case 'd':
            case 'i':
                ui32Value = va_arg(vaArgP, uint32_t);
                if (static_cast<int32_t>(ui32Value) < 0) {
                    ui32Value = 0 - ui32Value;
                    ui32Neg = 1;
                }
                break;

            case 's': {
                const char *pcStr = va_arg(vaArgP, const char *);
                for (ui32Idx = 0; pcStr[ui32Idx] != '\0'; ui32Idx++) {
                }
                UARTwrite(pcStr, ui32Idx);
                for (; ui32Count > ui32Idx; ui32Count--) {
                    UARTwrite(" ", 1);
                }
                continue;
            }

            case 'x':
            case 'X':
            case 'p':
                ui32Base = 16;
                [[fallthrough]];
            case 'u':
                ui32Value = va_arg(vaArgP, uint32_t);
                break;

            case '%':
                // The conversion character is the '%' to write.
                UARTwrite(pcString - 1, 1);
                continue;

            default:
                // Unsupported, or a '%' (and any width) cut off by the
                // terminator, where formatting ends.
                UARTwrite(g_pcError, kErrorLength);
                if (pcString[-1] == '\0') {
                    return;
                }
                continue;
        }

        // Numeric field: sign, fill and digits, assembled and written once.
        char pcBuf[kFieldBufferSize];
        uint32_t ui32Pos = 0;
        // Place value of the leading digit. Comparing against value / base
        // is the same as testing that idx * base neither exceeds the value
        // nor overflows, with one division per field instead of per digit.
        const uint32_t ui32Limit = ui32Value / ui32Base;
        for (ui32Idx = 1; ui32Idx <= ui32Limit; ui32Idx *= ui32Base) {
            ui32Count--;
        }
        if (ui32Neg) {
            ui32Count--;
            if (cFill == '0') {
                pcBuf[ui32Pos++] = '-';
                ui32Neg = 0;
            }
        }
        if (ui32Count > 1 && ui32Count < kFillLimit) {
            for (ui32Count--; ui32Count != 0; ui32Count--) {
                pcBuf[ui32Pos++] = cFill;
            }
        }
        if (ui32Neg) {
            pcBuf[ui32Pos++] = '-';
        }
        // The digit at each place is (value / idx) mod base. Taking each
        // placed digit's worth off the value keeps it below idx * base, so
        // the quotient is the digit itself: one division a digit, not two.
        for (; ui32Idx != 0; ui32Idx /= ui32Base) {
            const uint32_t ui32Digit = ui32Value / ui32Idx;
            pcBuf[ui32Pos++] = g_pcHex[ui32Digit];
            ui32Value -= ui32Digit * ui32Idx;
        }
        UARTwrite(pcBuf, ui32Pos);
    }
}

}  // extern "C"
