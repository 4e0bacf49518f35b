#include "host/http_request.h"

#include <algorithm>
#include <string>

namespace boardsim {

namespace {

// The methods a browser sends (fetch upper-cases the first six itself).
constexpr std::string_view kMethods[] = {"GET", "HEAD", "POST", "PUT", "DELETE", "OPTIONS", "PATCH"};
// The version after the target; '9' stands for any digit.
constexpr std::string_view kVersion = "HTTP/9.9";

bool visible(char c) { return c > ' ' && c < '\x7f'; }
bool digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

RequestLineStart requestLineStart(std::string_view bytes) {
    using enum RequestLineStart;
    // The method: the bytes before the first space, or a start of one while
    // no space has come.
    const size_t space = bytes.find(' ');
    const std::string_view word = bytes.substr(0, space);
    const bool method = std::any_of(std::begin(kMethods), std::end(kMethods), [&](std::string_view known) {
        return space == std::string_view::npos ? known.starts_with(word) : known == word;
    });
    if (!method) return No;
    if (space == std::string_view::npos) return Maybe;

    // The target, up to the next space.
    size_t at = space + 1;
    if (at == bytes.size()) return Maybe;
    if (bytes[at] != '/') return No;
    while (++at < bytes.size() && bytes[at] != ' ') {
        if (!visible(bytes[at])) return No;
    }
    if (at == bytes.size()) return Maybe;

    for (const char expected : kVersion) {
        if (++at == bytes.size()) return Maybe;
        if (expected == '9' ? !digit(bytes[at]) : bytes[at] != expected) return No;
    }

    // CR LF, or LF alone.
    if (++at == bytes.size()) return Maybe;
    if (bytes[at] == '\r' && ++at == bytes.size()) return Maybe;
    return bytes[at] == '\n' ? Yes : No;
}

bool isHttpRequestLine(std::string_view line) {
    // A whole line costs no holding back, so any method counts: a page of
    // the same origin (a name rebound to 127.0.0.1) may send one of its own
    // making, in any case, with no preflight. A method is a token (RFC 9110
    // 5.6.2), then a target and "HTTP/" the last word.
    const size_t space = line.find(' ');
    const size_t last = line.rfind(' ');
    if (space == std::string_view::npos || space == 0 || last == space) return false;
    const auto tokenChar = [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || digit(c) ||
               std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    };
    const std::string_view method = line.substr(0, space);
    return std::all_of(method.begin(), method.end(), tokenChar) && line.substr(last + 1).starts_with("HTTP/");
}

}  // namespace boardsim
