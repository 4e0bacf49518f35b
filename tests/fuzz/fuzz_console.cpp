// Fuzzes the console formatter: UARTprintf with a format and arguments taken
// from the input.
//
// Input: the format's bytes up to the first NUL, then an argument pool. A
// numeric conversion takes the next four pool bytes (little-endian, 0 once the
// pool runs out); a string conversion takes the pool bytes up to the next NUL.
// The format and every string sit at the very end of an exactly-sized heap
// block, so a read past a terminator is an out-of-bounds read.
//
// Each UARTwrite call the formatter makes is recorded (the console is a
// shared library, so its internal calls reach the UARTwrite defined here) and
// checked against the formatting rules: the exact pieces, and for every
// numeric field at most 11 characters without a width, exactly the width when
// filled, never more than 25. The bytes on the wire must be those pieces with
// each line feed sent as CR LF.
#include <dlfcn.h>

#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "chip.h"
#include "uartstdio.h"

namespace {

constexpr uint32_t kUart0 = kUart0Base;

// At most this many argument-taking conversions per call; the format is cut
// before the next one. Every combination of word and string arguments up to
// this count is its own instantiation of Dispatch.
constexpr size_t kMaxArgs = 8;

// A string field writes one call per fill space; wider ones only cost time.
constexpr uint32_t kMaxStringWidth = 512;

std::string g_wire;
std::vector<std::string> g_writes;

[[noreturn]] void Fail(const std::string &what, const std::string &detail) {
    std::fprintf(stderr, "fuzz_console: %s: %s\n", what.c_str(), detail.c_str());
    std::abort();
}

std::string Show(std::string_view text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
            out += static_cast<char>(c);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    return out + "\"";
}

// A NUL-terminated copy of text at the end of its own heap block.
std::unique_ptr<char[]> ExactCopy(std::string_view text) {
    auto copy = std::make_unique<char[]>(text.size() + 1);
    std::memcpy(copy.get(), text.data(), text.size());
    copy[text.size()] = '\0';
    return copy;
}

enum class Arg { Word, String };

// What one argument-taking conversion needs, found by scanning the format
// with the formatter's grammar: '%', width digits, one conversion character.
struct Scan {
    std::vector<Arg> args;
    size_t usableLength = 0;  // format bytes kept (cut before argument kMaxArgs + 1)
    bool tooSlow = false;     // a string field wider than kMaxStringWidth
};

Scan ScanFormat(std::string_view format) {
    Scan scan;
    size_t i = 0;
    while (i < format.size()) {
        const size_t start = i;
        if (format[i++] != '%') {
            continue;
        }
        uint32_t width = 0;
        while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
            width = width * 10 + static_cast<uint32_t>(format[i] - '0');
            i++;
        }
        if (i == format.size()) {
            break;
        }
        Arg kind;
        switch (format[i++]) {
            case 'c': case 'd': case 'i': case 'u': case 'x': case 'X': case 'p':
                kind = Arg::Word;
                break;
            case 's':
                kind = Arg::String;
                if (width > kMaxStringWidth) {
                    scan.tooSlow = true;
                }
                break;
            default:
                continue;
        }
        if (scan.args.size() == kMaxArgs) {
            scan.usableLength = start;
            return scan;
        }
        scan.args.push_back(kind);
    }
    scan.usableLength = format.size();
    return scan;
}

// The argument pool: words and NUL-terminated strings, in order of use.
class Pool {
  public:
    explicit Pool(std::string_view bytes) : bytes_(bytes) {}

    uint32_t Word() {
        uint32_t word = 0;
        for (int shift = 0; shift < 32 && pos_ < bytes_.size(); shift += 8) {
            word |= static_cast<uint32_t>(static_cast<unsigned char>(bytes_[pos_++])) << shift;
        }
        return word;
    }

    const char *String() {
        const size_t end = std::min(bytes_.find('\0', pos_), bytes_.size());
        strings_.push_back(ExactCopy(bytes_.substr(pos_, end - pos_)));
        pos_ = std::min(end + 1, bytes_.size());
        return strings_.back().get();
    }

  private:
    std::string_view bytes_;
    size_t pos_ = 0;
    std::vector<std::unique_ptr<char[]>> strings_;
};

// One argument value as the formatter will read it.
struct Value {
    Arg kind;
    uint32_t word;
    const char *string;
};

// Calls UARTprintf with the values as real arguments of the right types:
// uint32_t for numbers and characters, const char * for strings.
template <typename... Args>
void Dispatch(const char *format, const std::vector<Value> &values, Args... args) {
    constexpr size_t kDone = sizeof...(Args);
    if constexpr (kDone == kMaxArgs) {
        UARTprintf(format, args...);
    } else {
        if (values.size() == kDone) {
            UARTprintf(format, args...);
        } else if (values[kDone].kind == Arg::String) {
            Dispatch(format, values, args..., values[kDone].string);
        } else {
            Dispatch(format, values, args..., values[kDone].word);
        }
    }
}

// The pieces a format must produce, each one UARTwrite call.
struct Piece {
    std::string text;
    bool numeric = false;
    bool hasWidth = false;
    uint32_t width = 0;
    size_t bareLength = 0;  // sign and digits of a numeric field
};

std::string Digits(uint32_t value, int base) {
    std::array<char, 16> buffer{};
    const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, base);
    return std::string(buffer.data(), result.ptr);
}

std::vector<Piece> Expected(std::string_view format, const std::vector<Value> &values) {
    std::vector<Piece> pieces;
    auto emit = [&pieces](std::string text) {
        if (!text.empty()) {
            pieces.push_back({std::move(text)});
        }
    };
    size_t next = 0;
    size_t i = 0;
    while (i < format.size()) {
        const size_t percent = std::min(format.find('%', i), format.size());
        emit(std::string(format.substr(i, percent - i)));
        i = percent;
        if (i == format.size()) {
            break;
        }
        i++;
        uint32_t width = 0;
        bool hasWidth = false;
        char fill = ' ';
        while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
            if (format[i] == '0' && width == 0) {
                fill = '0';
            }
            width = width * 10 + static_cast<uint32_t>(format[i] - '0');
            hasWidth = true;
            i++;
        }
        if (i == format.size()) {
            emit("ERROR");
            break;
        }
        const char conversion = format[i++];
        uint32_t magnitude = 0;
        bool negative = false;
        int base = 10;
        switch (conversion) {
            case 'c':
                emit(std::string(1, static_cast<char>(values[next++].word & 0xFF)));
                continue;
            case 's': {
                const std::string text = values[next++].string;
                emit(text);
                for (uint32_t n = static_cast<uint32_t>(text.size()); n < width; n++) {
                    emit(" ");
                }
                continue;
            }
            case 'd': case 'i': {
                const uint32_t word = values[next++].word;
                negative = static_cast<int32_t>(word) < 0;
                magnitude = negative ? 0u - word : word;
                break;
            }
            case 'u':
                magnitude = values[next++].word;
                break;
            case 'x': case 'X': case 'p':
                magnitude = values[next++].word;
                base = 16;
                break;
            case '%':
                emit("%");
                continue;
            default:
                emit("ERROR");
                continue;
        }
        // Fill brings the field to the width when the gap is 1 to 14
        // characters, counted in wrapping 32-bit arithmetic like the width.
        const std::string digits = Digits(magnitude, base);
        const uint32_t bare = static_cast<uint32_t>(digits.size()) + (negative ? 1 : 0);
        const uint32_t gap = width - bare;
        const std::string padding(gap >= 1 && gap <= 14 ? gap : 0, fill);
        Piece piece;
        if (negative && fill == '0') {
            piece.text = "-" + padding + digits;
        } else {
            piece.text = padding + (negative ? "-" : "") + digits;
        }
        piece.numeric = true;
        piece.hasWidth = hasWidth;
        piece.width = width;
        piece.bareLength = bare;
        pieces.push_back(std::move(piece));
    }
    return pieces;
}

void CheckField(const Piece &expected, const std::string &actual) {
    if (actual.size() > 25) {
        Fail("numeric field longer than 25 characters", Show(actual));
    }
    if (!expected.hasWidth && actual.size() > 11) {
        Fail("numeric field without a width longer than 11 characters", Show(actual));
    }
    if (actual.size() > expected.bareLength && actual.size() != expected.width) {
        Fail("filled numeric field not exactly its width",
             Show(actual) + " width " + std::to_string(expected.width));
    }
}

}  // namespace

// Driver calls the console makes; only the UART output matters here.
extern "C" {
bool SysCtlPeripheralPresent(uint32_t) { return true; }
void SysCtlPeripheralEnable(uint32_t) {}
void UARTConfigSetExpClk(uint32_t, uint32_t, uint32_t, uint32_t) {}
void UARTEnable(uint32_t) {}
void UARTCharPut(uint32_t ui32Base, unsigned char ucData) {
    if (ui32Base != kUart0) {
        Fail("character sent to another UART", std::to_string(ui32Base));
    }
    g_wire += static_cast<char>(ucData);
}

int UARTwrite(const char *pcBuf, uint32_t ui32Len) {
    using Write = int (*)(const char *, uint32_t);
    static const Write real = [] {
        auto found = reinterpret_cast<Write>(dlsym(RTLD_NEXT, "UARTwrite"));
        if (found == nullptr) {
            Fail("console library", "UARTwrite not found");
        }
        return found;
    }();
    if (ui32Len != 0) {
        g_writes.emplace_back(pcBuf, ui32Len);
    }
    const int taken = real(pcBuf, ui32Len);
    if (taken != static_cast<int>(ui32Len)) {
        Fail("UARTwrite result", std::to_string(taken) + " for " + std::to_string(ui32Len));
    }
    return taken;
}
}  // extern "C"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string_view input(reinterpret_cast<const char *>(data), size);
    const size_t formatEnd = std::min(input.find('\0'), input.size());
    const Scan scan = ScanFormat(input.substr(0, formatEnd));
    if (scan.tooSlow) {
        return -1;
    }
    const std::string_view format = input.substr(0, scan.usableLength);

    Pool pool(input.substr(std::min(formatEnd + 1, input.size())));
    std::vector<Value> values;
    for (Arg kind : scan.args) {
        if (kind == Arg::String) {
            values.push_back({kind, 0, pool.String()});
        } else {
            values.push_back({kind, pool.Word(), nullptr});
        }
    }

    g_wire.clear();
    g_writes.clear();
    g_ui32Base = kUart0;
    const std::unique_ptr<char[]> exactFormat = ExactCopy(format);
    Dispatch(exactFormat.get(), values);

    const std::vector<Piece> expected = Expected(format, values);
    for (size_t n = 0; n < expected.size() && n < g_writes.size(); n++) {
        if (expected[n].numeric) {
            CheckField(expected[n], g_writes[n]);
        }
    }
    std::string wire;
    for (size_t n = 0; n < std::max(expected.size(), g_writes.size()); n++) {
        const std::string want = n < expected.size() ? Show(expected[n].text) : "(nothing)";
        const std::string got = n < g_writes.size() ? Show(g_writes[n]) : "(nothing)";
        if (want != got) {
            Fail("UARTwrite call " + std::to_string(n) + " for format " + Show(format),
                 "expected " + want + ", got " + got);
        }
        for (char c : g_writes[n]) {
            if (c == '\n') {
                wire += '\r';
            }
            wire += c;
        }
    }
    if (wire != g_wire) {
        Fail("wire bytes", "expected " + Show(wire) + ", got " + Show(g_wire));
    }
    return 0;
}
