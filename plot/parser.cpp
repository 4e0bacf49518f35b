/*
 * Cuts a byte stream into lines, checks each line whole and groups its pairs into frames for the
 * sink. feed() gathers bytes and hands each finished line through endLine() to parseLine(). Until
 * a label repeats, pairs wait in early_; settle() then fixes the channel order and replays them
 * through add(), where later pairs go directly. add() calls emit() when a pair belongs to the next
 * frame, so a frame comes out when its successor begins, and the last one needs restart() or
 * finish().
 */
#include "parser.h"

#include <algorithm>
#include <charconv>

namespace adcplot {

namespace {

bool isSeparator(char c) { return c == ' ' || c == ',' || c == '\t'; }

bool isLabelChar(char c) { return c > ' ' && c <= '~' && c != ':' && c != ','; }

// A decimal number: optional minus, digits with an optional fraction and
// exponent; no "inf", "nan", hex or leading plus.
bool parseValue(std::string_view text, double &value) {
    if (text.empty()) return false;
    // from_chars would accept "inf" and "nan", so the first character after a minus must be a
    // digit or a point.
    const size_t digit = text.front() == '-' ? 1 : 0;
    if (digit >= text.size() || !(std::isdigit(static_cast<unsigned char>(text[digit])) ||
                                  text[digit] == '.')) {
        return false;
    }
    const char *end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value, std::chars_format::general);
    // The whole text must be used up: "12V" stops at the V and fails. "1e3" passes as 1000, while
    // "1e999" is out of range.
    return error == std::errc() && stop == end && std::isfinite(value);
}

}  // namespace

void Parser::feed(std::string_view bytes) {
    for (const char c : bytes) {
        if (c == '\n') {
            endLine();
        } else if (line_.size() < kMaxLineLength) {
            line_.push_back(c);
        } else {
            tooLong_ = true;
        }
    }
}

void Parser::endLine() {
    // Tested first, so a skipped line counts as partial even when it is also too long.
    if (skipLine_) {
        skipLine_ = false;
        ++counts_.partial;
    } else if (tooLong_) {
        ++counts_.garbled;
    } else {
        std::string_view line = line_;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!line.empty() && !parseLine(line)) ++counts_.garbled;
    }
    line_.clear();
    tooLong_ = false;
}

// Takes a line whole or not at all: counts, channels and frame stay untouched until every check
// has passed. The views point into line_, which endLine() clears after this returns.
bool Parser::parseLine(std::string_view line) {
    if (!std::all_of(line.begin(), line.end(), [](char c) { return (c >= ' ' && c <= '~') || c == '\t'; })) {
        return false;
    }
    // Tokens between separators; a pair is `label:value` in one token or
    // `label:` followed by the value as the next token.
    std::vector<std::string_view> tokens;
    for (size_t at = 0; at < line.size();) {
        if (isSeparator(line[at])) {
            ++at;
            continue;
        }
        const size_t end = std::min(line.size(), line.find_first_of(" ,\t", at));
        tokens.push_back(line.substr(at, end - at));
        at = end;
    }
    struct Pair {
        std::string_view label;
        double value;
    };
    std::vector<Pair> pairs;
    for (size_t i = 0; i < tokens.size(); ++i) {
        const std::string_view token = tokens[i];
        const size_t colon = token.find(':');
        if (colon == 0 || colon == std::string_view::npos) return false;
        const std::string_view label = token.substr(0, colon);
        std::string_view value = token.substr(colon + 1);
        if (value.empty()) {
            // The value is the next token, as in `AIN0: 1234`; stepping i here keeps that token
            // from being read as a pair.
            if (++i == tokens.size()) return false;
            value = tokens[i];
        }
        Pair pair{label, 0};
        if (!std::all_of(label.begin(), label.end(), isLabelChar) || !parseValue(value, pair.value) ||
            pair.value < 0 || pair.value > kMaxCount) {
            return false;
        }
        pairs.push_back(pair);
    }
    // The stream's labels must stay within kMaxChannels before any pair is taken.
    std::vector<std::string_view> labels;
    if (settled_) labels.assign(channels_.begin(), channels_.end());
    else for (const auto &[label, value] : early_) labels.push_back(label);
    for (const Pair &pair : pairs) {
        if (std::find(labels.begin(), labels.end(), pair.label) == labels.end()) labels.push_back(pair.label);
    }
    std::sort(labels.begin(), labels.end());
    // This limit keeps channel numbers within 0..7, which add() relies on to index frame_.values.
    // With eight known, a line naming a ninth is refused along with its known labels.
    if (std::unique(labels.begin(), labels.end()) - labels.begin() > static_cast<ptrdiff_t>(kMaxChannels)) {
        return false;
    }
    ++counts_.lines;
    // Set before the loop, because a repeat within this very line calls settle(), which reads it.
    if (pairs.size() > 1) multiPair_ = true;
    for (const Pair &pair : pairs) {
        if (settled_) {
            add(pair.label, pair.value);
            continue;
        }
        const bool repeat = std::any_of(early_.begin(), early_.end(),
                                        [&](const auto &p) { return p.first == pair.label; });
        // Example: AIN1: 5, AIN0: 7, AIN1: 6 on three lines. The third repeats AIN1, the order
        // becomes AIN0, AIN1, and the replay gives out an incomplete frame with just AIN1 = 5
        // before 7 and 6 share the next.
        if (repeat) settle();
        if (settled_) add(pair.label, pair.value);
        else early_.emplace_back(pair.label, pair.value);
    }
    return true;
}

// Numeric runs compare as numbers: ch2 before ch10.
static bool naturalLess(std::string_view a, std::string_view b) {
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (std::isdigit(static_cast<unsigned char>(a[i])) && std::isdigit(static_cast<unsigned char>(b[j]))) {
            size_t ie = i, je = j;
            while (ie < a.size() && std::isdigit(static_cast<unsigned char>(a[ie]))) ++ie;
            while (je < b.size() && std::isdigit(static_cast<unsigned char>(b[je]))) ++je;
            std::string_view x = a.substr(i, ie - i), y = b.substr(j, je - j);
            while (x.size() > 1 && x.front() == '0') x.remove_prefix(1);
            while (y.size() > 1 && y.front() == '0') y.remove_prefix(1);
            // With leading zeros gone, the longer run is the larger number, so no conversion can
            // overflow.
            if (x.size() != y.size()) return x.size() < y.size();
            if (x != y) return x < y;
            i = ie;
            j = je;
        } else {
            if (a[i] != b[j]) return a[i] < b[j];
            ++i;
            ++j;
        }
    }
    return a.size() - i < b.size() - j;
}

void Parser::settle() {
    for (const auto &[label, value] : early_) {
        if (std::find(channels_.begin(), channels_.end(), label) == channels_.end()) channels_.push_back(label);
    }
    // One channel per line: the pass may have been joined anywhere, so the
    // labels' own order tells where a pass starts (AIN0 before AIN1).
    // Several on a line: the line's order is the firmware's.
    if (!multiPair_) std::sort(channels_.begin(), channels_.end(), naturalLess);
    settled_ = true;
    // Moved to a local that owns the labels while add() reads them through views.
    const auto early = std::move(early_);
    early_.clear();
    for (const auto &[label, value] : early) add(label, value);
}

void Parser::add(std::string_view label, double value) {
    auto known = std::find(channels_.begin(), channels_.end(), label);
    const size_t channel = static_cast<size_t>(known - channels_.begin());
    const uint32_t bit = 1u << channel;
    // last_ keeps its value from the previous frame, so it counts only when present_ is not 0. A
    // new label gets the highest number and joins the current frame.
    if (present_ && ((present_ & bit) || channel < last_)) emit();
    if (known == channels_.end()) channels_.emplace_back(label);
    frame_.values[channel] = value;
    present_ |= bit;
    last_ = channel;
}

void Parser::emit() {
    if (!present_) return;
    // One bit per known channel: three give 7, so a frame with present_ = 5 lacks channel 1 and is
    // incomplete.
    const uint32_t all = (1u << channels_.size()) - 1;
    ++counts_.frames;
    if (present_ != all) ++counts_.incomplete;
    sink_(frame_);
    frame_ = Frame();
    present_ = 0;
}

void Parser::restart() {
    // Pairs still waiting for a repeat are settled with the labels seen so far, or they would be
    // missing from the frame given out next.
    if (!settled_ && !early_.empty()) settle();
    emit();
    if (!line_.empty() || tooLong_) ++counts_.partial;
    line_.clear();
    tooLong_ = false;
    skipLine_ = true;
}

void Parser::finish() {
    // The rest is dropped even if it reads well: "AIN0: 12" may be the start of "AIN0: 1234".
    if (!line_.empty() || tooLong_) ++counts_.partial;
    line_.clear();
    tooLong_ = false;
    skipLine_ = false;
    if (!settled_ && !early_.empty()) settle();
    emit();
}

}  // namespace adcplot
