// The grammar of the values a user writes, on the command line and in CSV
// files alike: times, plain numbers and escaped text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace boardsim {

// A time in picoseconds: a decimal number and a unit (s, ms, us, ns), as in
// 2s, 1.5ms, 1e-3s; or a bare 0. At most kMaxTimeSeconds, at least 1 ps
// unless 0. Throws std::invalid_argument.
uint64_t parseTime(std::string_view text);
constexpr double kMaxTimeSeconds = 1e7;  // about 116 days; times stay far from overflow

// A plain decimal number taking up all of `text`: digits, an optional
// fraction and exponent; no sign, no spaces, no hex, no inf or nan.
std::optional<double> plainNumber(std::string_view text);

// "AIN0: 1\r\n" from the text `AIN0: 1\r\n`: the escapes \n \r \t \\ and \xHH.
// Throws std::invalid_argument for an unknown or unfinished escape.
std::string unescapeText(std::string_view text);

// The text with control bytes and backslashes written as escapes, for messages.
std::string escapeText(std::string_view text);

// 'TEXT' for a message: escaped, and shortened so that a huge hostile field
// cannot blow the message up.
std::string quoteText(std::string_view text);

}  // namespace boardsim
