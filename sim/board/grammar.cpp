/*
 * Turns user-written times, numbers and escaped text into values, and text back into a printable
 * form for messages. Time parsing strips a unit suffix, hands the rest to the plain number parser
 * and scales the result to whole picoseconds. Bad times and escapes throw std::invalid_argument,
 * while a bad plain number gives nullopt. Escaping writes only sequences that unescaping accepts,
 * so escaped text converts back to the same bytes.
 */
#include "board/grammar.h"

#include <charconv>
#include <cmath>
#include <stdexcept>

namespace boardsim {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::optional<double> plainNumber(std::string_view text) {
    // The leading digit test is what rejects "-1", ".5", "inf" and "nan", since from_chars itself
    // would accept them.
    if (text.empty() || !isDigit(text.front())) return std::nullopt;
    double value = 0;
    const char *end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value, std::chars_format::general);
    if (error != std::errc() || stop != end || !std::isfinite(value)) return std::nullopt;
    return value;
}

uint64_t parseTime(std::string_view text) {
    const std::string quoted = quoteText(text);
    if (text == "0") return 0;
    struct Unit {
        std::string_view suffix;
        double picos;
    };
    // Longest suffix first: "ms" also ends in "s".
    constexpr Unit kUnits[] = {{"ms", 1e9}, {"us", 1e6}, {"ns", 1e3}, {"s", 1e12}};
    for (const Unit &unit : kUnits) {
        // A bare "ms" is skipped here, then matches "s" with "m" as its number, and so ends in the
        // bad time error.
        if (text.size() <= unit.suffix.size() || !text.ends_with(unit.suffix)) continue;
        const std::optional<double> value = plainNumber(text.substr(0, text.size() - unit.suffix.size()));
        if (!value) break;
        const double picos = std::round(*value * unit.picos);
        // Checked before the cast: the limit is 1e19 ps, which still fits in uint64_t (about
        // 1.8e19).
        if (picos > kMaxTimeSeconds * 1e12) {
            throw std::invalid_argument("time " + quoted + " is above the limit of 1e7s");
        }
        // 0.0004ns is 0.4 ps and rounds to 0, so it is refused; "0s" passes.
        if (picos == 0 && *value > 0) {
            throw std::invalid_argument("time " + quoted + " is shorter than the 1 ps resolution");
        }
        return static_cast<uint64_t>(picos);
    }
    throw std::invalid_argument("bad time " + quoted +
                                " (a number and a unit: s, ms, us, ns, as in 2s, 500ms, 1.5us; or 0)");
}

std::string unescapeText(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            out += text[i];
            continue;
        }
        if (++i == text.size()) throw std::invalid_argument("a lone \\ at the end (write \\\\)");
        switch (text[i]) {
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case '\\': out += '\\'; break;
            case 'x': {
                // A digit past the end counts as -1, like a non-hex character, so a cut-off "\x4"
                // throws.
                const int high = i + 1 < text.size() ? hexDigit(text[i + 1]) : -1;
                const int low = i + 2 < text.size() ? hexDigit(text[i + 2]) : -1;
                if (high < 0 || low < 0) throw std::invalid_argument("\\x needs two hex digits");
                out += static_cast<char>(high << 4 | low);
                // Skips both digits; the loop's own increment steps past the last one.
                i += 2;
                break;
            }
            default:
                throw std::invalid_argument(std::string("unknown escape \\") + text[i] +
                                            " (use \\n \\r \\t \\\\ \\xHH)");
        }
    }
    return out;
}

std::string escapeText(std::string_view text) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (const char c : text) {
        // Where char is signed, bytes from 0x80 up would be negative, pass the < 0x20 test and
        // index kHex out of range.
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else if (c == '\t') out += "\\t";
        else if (c == '\\') out += "\\\\";
        else if (byte < 0x20 || byte == 0x7F) {
            out += "\\x";
            out += kHex[byte >> 4];
            out += kHex[byte & 15];
        } else {
            out += c;
        }
    }
    return out;
}

std::string quoteText(std::string_view text) {
    constexpr size_t kMaxShown = 40;
    // Cut before escaping, so no escape is split; 40 bytes can grow to 160 characters.
    std::string quoted = "'" + escapeText(text.substr(0, kMaxShown));
    if (text.size() > kMaxShown) quoted += "...";
    return quoted + "'";
}

}  // namespace boardsim
