// The tests' scratch directories: a program whose tests write into theirs
// (scratch_dir_child) runs with TMPDIR pointing at an empty directory, and
// leaves it empty, whatever its tests do; its own checks say that each test
// had a new, empty directory, not one an earlier test or round had filled.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "scratch_dir.h"

namespace {

namespace fs = std::filesystem;

// Runs the child program with `args` and TMPDIR=`tmp`, its output to `log`;
// its exit code, or -1 when it did not exit.
int runChild(const std::vector<std::string> &args, const fs::path &tmp, const fs::path &log) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(out, STDOUT_FILENO);
        ::dup2(out, STDERR_FILENO);
        ::setenv("TMPDIR", tmp.c_str(), 1);
        std::vector<char *> argv{const_cast<char *>(SCRATCH_DIR_CHILD)};
        for (const std::string &arg : args) argv.push_back(const_cast<char *>(arg.c_str()));
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string leftIn(const fs::path &dir) {
    std::string names;
    for (const auto &entry : fs::recursive_directory_iterator(dir)) names += entry.path().string() + "\n";
    return names;
}

TEST(ScratchDirectory, EachTestHasANewOneAndNothingIsLeft) {
    struct Case {
        const char *name;
        std::vector<std::string> args;
        int exitCode;
    };
    const Case cases[] = {
        {"one_test", {"--gtest_filter=Scratch.First"}, 0},
        {"two_tests", {"--gtest_filter=Scratch.First:Scratch.Second"}, 0},
        {"three_rounds", {"--gtest_filter=Scratch.First", "--gtest_repeat=3"}, 0},
        {"a_failed_test", {"--gtest_filter=Scratch.Fails:Scratch.Second"}, 1},
    };
    const fs::path scratch = testutil::scratchDirectory("scratch_test_");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path tmp = scratch / c.name;
        const fs::path log = scratch / (std::string(c.name) + ".log");
        fs::create_directory(tmp);
        EXPECT_EQ(runChild(c.args, tmp, log), c.exitCode);
        const std::ifstream in(log);
        const std::string output{std::istreambuf_iterator<char>(in.rdbuf()), std::istreambuf_iterator<char>()};
        // The child's own checks: only the failure it makes on purpose.
        EXPECT_EQ(output.find("an earlier test's files"), std::string::npos) << output;
        EXPECT_EQ(output.find("a test's calls differ"), std::string::npos) << output;
        EXPECT_TRUE(fs::is_empty(tmp)) << "left behind:\n" << leftIn(tmp);
    }
}

}  // namespace
