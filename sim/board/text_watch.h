// What a CI step asserts on in UART0's text: the --expect texts, which must
// appear in their order, and the --fail-on texts, any of which fails the run.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace boardsim {

class TextWatch {
public:
    enum class Event { None, AllExpected, Failed };

    TextWatch() = default;
    TextWatch(std::vector<std::string> expect, std::vector<std::string> failOn);

    // Takes the next character; reports what it completed. A fail-on text
    // wins over the last expectation ending on the same character.
    Event feed(uint8_t byte);

    bool active() const { return !expect_.empty() || !failOn_.empty(); }
    // Expectations met so far, and the next one (null once all are met).
    size_t met() const { return next_; }
    size_t expected() const { return expect_.size(); }
    const std::string *waitingFor() const { return next_ < expect_.size() ? &expect_[next_] : nullptr; }
    const std::string &failedOn() const { return failed_; }

private:
    std::vector<std::string> expect_;
    std::vector<std::string> failOn_;
    size_t next_ = 0;
    std::string sinceMet_;  // tail of the text after the last expectation met
    std::string recent_;    // tail of all the text, for the fail-on texts
    size_t longestFailOn_ = 0;
    std::string failed_;
};

}  // namespace boardsim
