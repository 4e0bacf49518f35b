/*
 * Matches UART text one character at a time against two lists by testing whether the text so far
 * ends with a wanted string. feed() checks the fail-on texts first and returns at once on a hit,
 * leaving the expectations untouched for that character.
 */
#include "board/text_watch.h"

#include <algorithm>

namespace boardsim {

namespace {

bool endsWith(const std::string &text, const std::string &suffix) {
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Keeps the last `keep` characters once the text is twice that long, so the
// tail stays short whatever the firmware sends.
void trimTail(std::string &tail, size_t keep) {
    // With keep at 5, the tail grows to 74 characters and is then cut to 5, so most calls move
    // nothing.
    if (tail.size() >= 2 * keep + 64) tail.erase(0, tail.size() - keep);
}

}  // namespace

TextWatch::TextWatch(std::vector<std::string> expect, std::vector<std::string> failOn)
    : expect_(std::move(expect)), failOn_(std::move(failOn)) {
    for (const std::string &text : failOn_) longestFailOn_ = std::max(longestFailOn_, text.size());
}

TextWatch::Event TextWatch::feed(uint8_t byte) {
    const char c = static_cast<char>(byte);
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
            // Starting afresh keeps matches from overlapping: after "ab" is met in "abc", an
            // expected "bc" is not.
            sinceMet_.clear();
            if (++next_ == expect_.size()) return Event::AllExpected;
        } else {
            trimTail(sinceMet_, expect_[next_].size());
        }
    }
    return Event::None;
}

}  // namespace boardsim
