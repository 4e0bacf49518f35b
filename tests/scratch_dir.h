// Scratch files for tests. Each test gets a directory of its own, made new
// (mkdtemp) the first time it asks and removed with all it holds when the
// test ends, passed or failed; nothing is left in the temporary directory.
//
// A test never sees another's files: not an earlier program's with the same
// process id (ids repeat), not an earlier test's of the same program, not its
// own from an earlier round of --gtest_repeat. Such a file (a child's
// stderr, a CSV) would be read as this run's before the run writes it.
// Asked outside any test (a static, a suite's set-up), the directory is one
// for the program, removed when it ends.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>

namespace testutil {

namespace scratch_detail {

inline std::filesystem::path makeDirectory(const std::string &prefix) {
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "XXXXXX")).string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("no scratch directory like " + pattern);
    return pattern;
}

inline void removeDirectory(std::filesystem::path &dir) {
    if (dir.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    dir.clear();
}

struct State {
    std::mutex mutex;
    std::filesystem::path test;     // the running test's
    std::filesystem::path program;  // for what runs outside a test
    const pid_t owner = ::getpid();  // a forked child that exits removes nothing
    ~State() {
        if (::getpid() != owner) return;
        removeDirectory(test);
        removeDirectory(program);
    }
};

// Removes the running test's directory when the test ends.
class Cleaner : public ::testing::EmptyTestEventListener {
public:
    explicit Cleaner(State &state) : state_(state) {}
    void OnTestEnd(const ::testing::TestInfo & /*test*/) override {
        const std::lock_guard lock(state_.mutex);
        removeDirectory(state_.test);
    }

private:
    State &state_;
};

inline State &state() {
    static State *const made = [] {
        static State s;
        // GoogleTest owns the listener; one appended while a test runs
        // still hears that test end.
        ::testing::UnitTest::GetInstance()->listeners().Append(new Cleaner(s));
        return &s;
    }();
    return *made;
}

}  // namespace scratch_detail

// The running test's scratch directory (named `prefix` and six random
// characters), made on the first call of the test.
inline std::filesystem::path scratchDirectory(const std::string &prefix) {
    scratch_detail::State &state = scratch_detail::state();
    const std::lock_guard lock(state.mutex);
    const bool inTest = ::testing::UnitTest::GetInstance()->current_test_info() != nullptr;
    std::filesystem::path &dir = inTest ? state.test : state.program;
    if (dir.empty()) dir = scratch_detail::makeDirectory(prefix);
    return dir;
}

}  // namespace testutil
