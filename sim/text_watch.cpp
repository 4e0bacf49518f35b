/*
 * Watches a byte stream for texts and converts texts to and from backslash escapes.
 * TextWatch::feed takes one byte at a time, looks for any of the failOn texts and meets the expect
 * texts strictly in order, matching each against the end of a bounded tail of recent characters.
 */
#include "text_watch.h"

#include <algorithm>
#include <stdexcept>

namespace boardsim {

namespace {

bool endsWith(const std::string &text, const std::string &suffix) {
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Keeps the last `keep` characters once the text is twice that long, so the
// tail stays short whatever the firmware sends.
void trimTail(std::string &tail, size_t keep) {
    // A later match needs fewer than keep of the old characters, so nothing useful is lost. The
    // spare 64 makes erasing rare for short texts: with keep 5 the tail grows to 74, then drops to
    // 5.
    if (tail.size() >= 2 * keep + 64) tail.erase(0, tail.size() - keep);
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

TextWatch::TextWatch(std::vector<std::string> expect, std::vector<std::string> failOn)
    : expect_(std::move(expect)), failOn_(std::move(failOn)) {
    for (const std::string &text : failOn_) longestFailOn_ = std::max(longestFailOn_, text.size());
}

TextWatch::Event TextWatch::feed(uint8_t byte) {
    const char c = static_cast<char>(byte);
    // Failure is tested first, so a byte that completes both a failOn text and the last expected
    // one reports Failed.
    if (!failOn_.empty()) {
        recent_ += c;
        const auto hit = std::find_if(failOn_.begin(), failOn_.end(),
                                      [this](const std::string &text) { return endsWith(recent_, text); });
        if (hit != failOn_.end()) {
            failed_ = *hit;
            return Event::Failed;
        }
        trimTail(recent_, longestFailOn_);
    }
    if (next_ < expect_.size()) {
        sinceMet_ += c;
        if (endsWith(sinceMet_, expect_[next_])) {
            // Clearing stops expected texts from sharing characters: after "ab", a wait for "bc"
            // is not met by "abc". AllExpected is returned once, and never for an empty list.
            sinceMet_.clear();
            if (++next_ == expect_.size()) return Event::AllExpected;
        } else {
            trimTail(sinceMet_, expect_[next_].size());
        }
    }
    return Event::None;
}

std::string unescapeText(const std::string &text) {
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
                const int high = i + 1 < text.size() ? hexDigit(text[i + 1]) : -1;
                const int low = i + 2 < text.size() ? hexDigit(text[i + 2]) : -1;
                if (high < 0 || low < 0) throw std::invalid_argument("\\x needs two hex digits");
                // For \x41 this is 4 << 4 | 1 = 65, the letter A.
                out += static_cast<char>(high << 4 | low);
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

// unescapeText turns the result back into the same text.
std::string escapeText(const std::string &text) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (const char c : text) {
        // Where char is signed, bytes from 0x80 up would be negative and pass the < 0x20 test; as
        // unsigned they are copied unchanged, which keeps UTF-8 intact.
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

}  // namespace boardsim
