// boardsim as a child process with its debugger server on a free port: its
// stdout (UART0) in a file, its stderr read as it comes; gdb-multiarch in
// batch mode on a script against it, and the steps of what gdb printed.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace boardsim::gdbtest {

inline std::string slurp(const std::filesystem::path &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Runs `argv` with stdout to `out` (or, with no path, with stderr) and
// stderr to a pipe.
class Child {
public:
    Child(const std::vector<std::string> &argv, const std::filesystem::path &out) {
        int pipeFds[2];
        if (::pipe(pipeFds) != 0) throw std::runtime_error("pipe");
        pid_ = ::fork();
        if (pid_ == 0) {
            const int outFd =
                out.empty() ? pipeFds[1] : ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(outFd, STDOUT_FILENO);
            ::dup2(pipeFds[1], STDERR_FILENO);
            const int nullFd = ::open("/dev/null", O_RDONLY);
            ::dup2(nullFd, STDIN_FILENO);
            std::vector<char *> args;
            for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
            args.push_back(nullptr);
            ::execv(args[0], args.data());
            ::_exit(127);
        }
        ::close(pipeFds[1]);
        err_ = pipeFds[0];
    }
    ~Child() {
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (err_ >= 0) ::close(err_);
    }
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    pid_t pid() const { return pid_; }

    // Reads stderr until `pattern` matches what came so far (from `from` on); the match.
    std::smatch waitForErr(const std::regex &pattern, int timeoutMs = 10000, size_t from = 0) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        std::smatch match;
        while (!(from <= err.size() &&
                 std::regex_search(err.cbegin() + static_cast<std::ptrdiff_t>(from), err.cend(), match, pattern))) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !readErr(static_cast<int>(left.count()))) {
                throw std::runtime_error("stderr never showed the expected text; it has:\n" + err);
            }
        }
        return match;
    }

    // The exit code after SIGINT (or after it ended by itself), -1 on a signal
    // or a timeout.
    int stop(int signal = SIGINT, int timeoutMs = 10000) {
        if (signal) ::kill(pid_, signal);
        return wait(timeoutMs);
    }

    int wait(int timeoutMs = 10000) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        int status = 0;
        while (::waitpid(pid_, &status, WNOHANG) == 0) {
            readErr(10);
            if (std::chrono::steady_clock::now() > end) return -1;
        }
        exited_ = true;
        while (readErr(0)) {
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::string err;  // stderr so far

private:
    bool readErr(int timeoutMs) {
        pollfd readable{err_, POLLIN, 0};
        if (::poll(&readable, 1, timeoutMs) <= 0) return false;
        char chunk[4096];
        const ssize_t got = ::read(err_, chunk, sizeof chunk);
        if (got <= 0) return false;
        err.append(chunk, static_cast<size_t>(got));
        return true;
    }

    pid_t pid_ = -1;
    int err_ = -1;
    bool exited_ = false;
};

// boardsim --gdb on a free port; the port it printed.
struct BoardsimUnderGdb {
    explicit BoardsimUnderGdb(const std::filesystem::path &out, std::vector<std::string> extra = {},
                              const std::string &image = ADCSTREAM_ELF)
        : child(argv(std::move(extra), image), out), out(out), port(portOf("gdb server")) {}
    static std::vector<std::string> argv(std::vector<std::string> extra, const std::string &image) {
        std::vector<std::string> args = {BOARDSIM, "--gdb", "0", "--pace", "fast"};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(image);
        return args;
    }
    std::string serial() const { return slurp(out); }
    // The port boardsim says `server` ("gdb server", "control port")
    // listens on, on 127.0.0.1, once it says so.
    uint16_t portOf(const std::string &server) {
        const std::smatch match = child.waitForErr(std::regex(server + R"( on 127\.0\.0\.1:(\d+))"));
        return static_cast<uint16_t>(std::stoi(match[1].str()));
    }

    Child child;
    std::filesystem::path out;
    uint16_t port = 0;
};

// A gdb script marks each step with an `echo @@name` line: what gdb printed
// from there to the next marker ("" when the step never ran).
inline std::string section(const std::string &output, const std::string &name) {
    const size_t begin = output.find("@@" + name + "\n");
    if (begin == std::string::npos) return "";
    const size_t end = output.find("@@", begin + 2);
    return output.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

// Each regular expression of `shows` is found in step `name` of gdb's output.
inline void expectShows(const std::string &output, const std::string &name, const std::vector<std::string> &shows) {
    SCOPED_TRACE(name);
    const std::string text = section(output, name);
    for (const std::string &pattern : shows) {
        EXPECT_TRUE(std::regex_search(text, std::regex(pattern))) << pattern << " not in:\n" << text;
    }
}

// A gdb script in `file`: `text` with its %u conversions replaced by
// `ports`, in order (the gdb server's, a control port's).
template <typename... Ports>
void writeGdbScript(const std::filesystem::path &file, const char *text, Ports... ports) {
    std::vector<char> filled(static_cast<size_t>(std::snprintf(nullptr, 0, text, static_cast<unsigned>(ports)...)) + 1);
    std::snprintf(filled.data(), filled.size(), text, static_cast<unsigned>(ports)...);
    std::ofstream(file) << filled.data();
}

#ifdef GDB_MULTIARCH
// gdb-multiarch in batch mode on `script`, with `image`'s symbols: started,
// not waited for; what it prints (stdout and stderr) in its err.
inline Child gdbBatch(const std::filesystem::path &script, const std::string &image) {
    return Child({GDB_MULTIARCH, "-nx", "-batch", "-x", script.string(), image}, "");
}
#endif

}  // namespace boardsim::gdbtest
