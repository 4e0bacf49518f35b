// boardsim's serial port with real clients: a program that opens the
// pseudo-terminal, TCP clients that come and go, and outputs that fail.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>
#include "../scratch_dir.h"

extern char **environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

fs::path scratch() {
    return testutil::scratchDirectory("boardsim_serial_");
}

std::string slurp(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void sleepFor(double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }

bool isOneLine(const std::string &text) {
    return !text.empty() && text.back() == '\n' && text.find('\n') == text.size() - 1;
}

// Where boardsim's stdout goes.
enum class Out { DevNull, Closed, ClosedPipe };

// A boardsim process; its stderr is read as it runs.
class Boardsim {
public:
    explicit Boardsim(const std::string &args, Out out = Out::DevNull) {
        std::vector<std::string> words = {BOARDSIM};
        std::string word;
        for (char c : args + " ") {
            if (c != ' ') word += c;
            else if (!word.empty()) words.push_back(std::exchange(word, ""));
        }
        std::vector<char *> argv;
        for (std::string &w : words) argv.push_back(w.data());
        argv.push_back(nullptr);

        int err[2];
        int pipeOut[2] = {-1, -1};
        EXPECT_EQ(pipe(err), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        if (out == Out::DevNull) posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        if (out == Out::Closed) posix_spawn_file_actions_addclose(&actions, 1);
        if (out == Out::ClosedPipe) {
            EXPECT_EQ(pipe(pipeOut), 0);
            posix_spawn_file_actions_adddup2(&actions, pipeOut[1], 1);
            posix_spawn_file_actions_addclose(&actions, pipeOut[0]);
            posix_spawn_file_actions_addclose(&actions, pipeOut[1]);
        }
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        posix_spawn_file_actions_addclose(&actions, err[0]);
        posix_spawn_file_actions_addclose(&actions, err[1]);
        EXPECT_EQ(posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        close(err[1]);
        err_ = err[0];
        if (out == Out::ClosedPipe) {
            close(pipeOut[0]);  // nobody reads: the first write fails
            close(pipeOut[1]);
        }
    }
    Boardsim(const Boardsim &) = delete;
    Boardsim &operator=(const Boardsim &) = delete;
    ~Boardsim() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close(err_);
    }

    // The rest of the first stderr line that starts with `prefix`; empty
    // after 5 s without one.
    std::string waitFor(const std::string &prefix) {
        const auto until = Clock::now() + std::chrono::seconds(5);
        for (;;) {
            size_t start = 0;
            for (size_t end; (end = text_.find('\n', start)) != std::string::npos; start = end + 1) {
                if (text_.compare(start, prefix.size(), prefix) == 0) {
                    return text_.substr(start + prefix.size(), end - start - prefix.size());
                }
            }
            if (Clock::now() > until || !readErr(0.05)) return "";
        }
    }

    // Waits until `n` stderr lines start with `prefix`; false after 10 s.
    bool waitForLines(const std::string &prefix, size_t n) {
        const auto until = Clock::now() + std::chrono::seconds(10);
        for (;;) {
            size_t found = 0;
            for (size_t start = 0, end; (end = text_.find('\n', start)) != std::string::npos; start = end + 1) {
                if (text_.compare(start, prefix.size(), prefix) == 0) ++found;
            }
            if (found >= n) return true;
            if (Clock::now() > until || !readErr(0.05)) return false;
        }
    }

    // Exit code; the process is killed after `seconds`.
    int wait(double seconds = 10) {
        const auto until = Clock::now() + std::chrono::duration<double>(seconds);
        while (Clock::now() < until) {
            readErr(0.05);
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = 0;
                while (readErr(0)) {
                }
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
        }
        ADD_FAILURE() << "boardsim still running after " << seconds << " s";
        return -1;
    }

    // Ends the run as Ctrl-C would; the exit code.
    int stop() {
        kill(pid_, SIGINT);
        return wait();
    }

    const std::string &err() const { return text_; }

private:
    // False at the end of stderr.
    bool readErr(double seconds) {
        pollfd p{err_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(seconds * 1000)) <= 0) return true;
        char buffer[4096];
        const ssize_t n = read(err_, buffer, sizeof buffer);
        if (n <= 0) return false;
        text_.append(buffer, static_cast<size_t>(n));
        return true;
    }

    pid_t pid_ = 0;
    int err_ = -1;
    std::string text_;
};

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    ~Fd() { reset(); }
    int get() const { return fd_; }
    void reset() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

// The port of "127.0.0.1:PORT", or of "PORT"; 0 when there is none.
uint16_t portOf(const std::string &where) {
    const std::string digits = where.substr(where.rfind(':') + 1);
    return digits.empty() ? 0 : static_cast<uint16_t>(std::stoi(digits));
}

int connectTo(uint16_t port, int receiveBuffer = 0) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (receiveBuffer) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address), 0);
    return fd;
}

// What arrives on `fd` in the next `seconds`, or until it has `enough`
// bytes or the other end closes.
std::string readFor(int fd, double seconds, size_t enough = SIZE_MAX) {
    std::string got;
    const auto until = Clock::now() + std::chrono::duration<double>(seconds);
    while (got.size() < enough) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char buffer[4096];
        const ssize_t n = read(fd, buffer, std::min(sizeof buffer, enough - got.size()));
        if (n <= 0) break;
        got.append(buffer, static_cast<size_t>(n));
    }
    return got;
}

// AIN0's values in the complete lines of a piece of the stream; fails on a
// line that is not a report line.
std::vector<int> ain0Values(const std::string &stream) {
    static const std::regex line("AIN([01]): ([0-9]+)");
    std::vector<int> values;
    size_t start = stream.find("\r\n");
    if (start == std::string::npos) return values;
    start += 2;
    for (size_t end; (end = stream.find("\r\n", start)) != std::string::npos; start = end + 2) {
        const std::string text = stream.substr(start, end - start);
        std::smatch match;
        if (!std::regex_match(text, match, line)) {
            ADD_FAILURE() << "not a report line: '" << text << "'";
            return values;
        }
        if (match[1] == "0") values.push_back(std::stoi(match[2]));
    }
    return values;
}

// AIN0 rises 409.5 counts per simulated second for 10 s, so a line tells
// when the firmware wrote it; pty and TCP runs are paced to real time.
const std::string kRamp = " --ain0 triangle:0.05Hz:0V:3.3V ";
constexpr double kCountsPerSecond = 409.5;
// A client that connects just after the board answered `time` may still get
// what the board made in the 10 ms chunk it was running and the 40
// characters the TX FIFO held: 14 ms of the ramp, rounded up.
constexpr double kInFlightCounts = 0.02 * kCountsPerSecond;

std::string elf() { return ADCSTREAM_ELF; }

// boardsim's control port, to see the board's simulated time.
class Control {
public:
    explicit Control(uint16_t port) : fd_(connectTo(port)) {}
    std::string ask(const std::string &command) {
        const std::string line = command + "\n";
        EXPECT_EQ(send(fd_.get(), line.data(), line.size(), MSG_NOSIGNAL), static_cast<ssize_t>(line.size()));
        std::string answer;
        char c = 0;
        pollfd p{fd_.get(), POLLIN, 0};
        while (poll(&p, 1, 5000) == 1 && read(fd_.get(), &c, 1) == 1 && c != '\n') answer += c;
        return answer;
    }
    // The board's simulated time, in seconds (-1 without an answer).
    double seconds() {
        const std::string answer = ask("time");
        return answer.rfind("time ", 0) == 0 ? std::atof(answer.c_str() + 5) : -1;
    }
    // Waits until the simulated time has reached `at` seconds, however long
    // a loaded machine takes for it; false after `bound` seconds of the wall
    // clock (a guard against a hang).
    bool waitForSeconds(double at, double bound = 30) {
        const auto until = Clock::now() + std::chrono::duration<double>(bound);
        for (double now = seconds(); now < at; now = seconds()) {
            if (now < 0 || Clock::now() > until) return false;
            sleepFor(0.01);
        }
        return true;
    }
    // Waits until the simulated time stands still (the board holds for its
    // serial client: the same time three times, 0.2 s apart) or, with
    // `moving`, goes on again; false after `seconds`.
    bool waitForTime(bool moving, double seconds) {
        const auto until = Clock::now() + std::chrono::duration<double>(seconds);
        std::string last = ask("time");
        int same = 0;
        while (Clock::now() < until) {
            sleepFor(0.2);
            const std::string now = ask("time");
            if (now.rfind("time ", 0) != 0) return false;
            same = now == last ? same + 1 : 0;
            if (moving ? same == 0 : same == 2) return true;
            last = now;
        }
        return false;
    }

private:
    Fd fd_;
};

TEST(SerialPort, TcpClientGetsTheStreamFromTheMomentItConnects) {
    Boardsim board("--serial tcp:0 --control tcp:0 --duration 30s --stats" + kRamp + elf());
    const uint16_t port = portOf(board.waitFor("boardsim: UART0 on 127.0.0.1:"));
    ASSERT_NE(port, 0) << board.err();
    Control control(portOf(board.waitFor("boardsim: control port on ")));

    // The times come from the board, not the wall clock: a loaded machine
    // may take longer for half a second of the board's time.
    ASSERT_TRUE(control.waitForSeconds(0.5)) << board.err();
    const double connected = control.seconds();
    Fd first(connectTo(port));
    const std::vector<int> early = ain0Values(readFor(first.get(), 10, 2000));
    first.reset();
    ASSERT_GT(early.size(), 10u);
    // Nothing written before the connect is delivered.
    EXPECT_GE(early.front(), connected * kCountsPerSecond - kInFlightCounts) << "connected at " << connected;

    ASSERT_TRUE(control.waitForSeconds(control.seconds() + 0.5)) << board.err();
    const double back = control.seconds();
    Fd again(connectTo(port));
    const std::vector<int> late = ain0Values(readFor(again.get(), 10, 2000));
    again.reset();
    ASSERT_GT(late.size(), 10u);
    // Nor anything written while the client was away.
    EXPECT_GE(late.front(), back * kCountsPerSecond - kInFlightCounts) << "back at " << back;

    EXPECT_EQ(board.stop(), 0) << board.err();
    EXPECT_NE(board.err().find("serial clients      2;"), std::string::npos) << board.err();
}

// A client that leaves and connects again at once is taken every time, not
// refused as a second client while the first is still being let go.
TEST(SerialPort, ATcpClientThatReconnectsAtOnceIsAccepted) {
    Boardsim board("--serial tcp:0 --duration 60s " + elf());
    const uint16_t port = portOf(board.waitFor("boardsim: UART0 on 127.0.0.1:"));
    ASSERT_NE(port, 0) << board.err();
    for (int round = 0; round < 200; ++round) {
        Fd client(connectTo(port));
        ASSERT_EQ(readFor(client.get(), 5, 1).size(), 1u) << "round " << round << "\n" << board.err();
    }
    EXPECT_EQ(board.err().find("refused"), std::string::npos) << board.err();
}

TEST(SerialPort, ASecondTcpClientIsRefusedWhileTheFirstKeepsTheLine) {
    // Ended by a signal once done, not by a duration a loaded machine could
    // outrun.
    Boardsim board("--serial tcp:0 --duration 60s " + elf());
    const uint16_t port = portOf(board.waitFor("boardsim: UART0 on 127.0.0.1:"));
    ASSERT_NE(port, 0) << board.err();
    Fd first(connectTo(port));
    EXPECT_FALSE(readFor(first.get(), 10, 1).empty());

    Fd second(connectTo(port));
    EXPECT_EQ(readFor(second.get(), 10), "");  // reset or closed, never data
    EXPECT_NE(board.waitFor("boardsim: UART0: refused a second client"), "") << board.err();
    EXPECT_GT(readFor(first.get(), 10, 1001).size(), 1000u);

    first.reset();
    board.waitFor("boardsim: UART0: client left");
    Fd third(connectTo(port));
    EXPECT_FALSE(readFor(third.get(), 10, 1).empty());
    third.reset();
    EXPECT_EQ(board.stop(), 0) << board.err();
}

// A client that never reads holds the board for the stall time, then
// loses whole lines; every byte UART0 sent is accounted for.
TEST(SerialPort, AClientThatNeverReadsHoldsTheBoardOnlyForTheStallTime) {
    Boardsim board("--serial tcp:0 --serial-wait --pace fast --duration 30s --stats " + elf());
    const uint16_t port = portOf(board.waitFor("boardsim: UART0 on 127.0.0.1:"));
    ASSERT_NE(port, 0) << board.err();
    Fd client(connectTo(port, 4096));
    EXPECT_EQ(board.wait(40), 0) << board.err();

    std::smatch m;
    const std::string err = board.err();
    EXPECT_NE(err.find("UART0: the client has taken nothing for 2 s; whole lines are dropped"), std::string::npos)
        << err;
    ASSERT_TRUE(std::regex_search(err, m, std::regex("uart0 ([0-9]+),"))) << err;
    const long long sent = std::stoll(m[1]);
    ASSERT_TRUE(std::regex_search(err, m, std::regex("serial output +([0-9]+) bytes written"))) << err;
    const long long written = std::stoll(m[1]);
    ASSERT_TRUE(std::regex_search(err, m, std::regex("lost ([0-9]+) bytes with no client"))) << err;
    EXPECT_EQ(std::stoll(m[1]), 0);
    ASSERT_TRUE(std::regex_search(err, m, std::regex("serial held +[1-9][0-9]* times"))) << err;
    ASSERT_TRUE(std::regex_search(
        err, m, std::regex("serial dropped +([0-9]+) lines, ([0-9]+) bytes \\(whole lines, 1 times.*; ([0-9]+) bytes cut")))
        << err;
    EXPECT_GT(std::stoll(m[1]), 1000);
    EXPECT_EQ(written + std::stoll(m[2]) + std::stoll(m[3]), sent);
}

// The pty's other end, as a terminal program opens it.
int openTerminal(const std::string &path) { return open(path.c_str(), O_RDWR | O_NOCTTY); }

TEST(SerialPort, PtyIsRawLinkedAndDropsWhatNobodyRead) {
    const std::string link = (scratch() / "tty").string();
    Boardsim board("--serial pty --serial-link " + link + " --control tcp:0 --duration 30s" + kRamp + elf());
    const std::string path = board.waitFor("boardsim: UART0 on ");
    ASSERT_EQ(path.rfind("/dev/pts/", 0), 0u) << board.err();
    Control control(portOf(board.waitFor("boardsim: control port on ")));
    EXPECT_EQ(fs::read_symlink(link).string(), path);

    Fd terminal(openTerminal(link));
    ASSERT_GE(terminal.get(), 0);
    termios mode{};
    ASSERT_EQ(tcgetattr(terminal.get(), &mode), 0);
    EXPECT_EQ(mode.c_lflag & (ECHO | ICANON | ISIG), 0u);
    EXPECT_EQ(mode.c_oflag & OPOST, 0u);  // no CR added before LF
    EXPECT_EQ(mode.c_iflag & (ICRNL | IXON), 0u);

    // What the client types does not come back to it.
    ASSERT_EQ(write(terminal.get(), "typed", 5), 5);
    const std::string stream = readFor(terminal.get(), 10, 2000);
    EXPECT_EQ(stream.find("typed"), std::string::npos);
    EXPECT_EQ(stream.find("\r\r\n"), std::string::npos);
    const std::vector<int> early = ain0Values(stream);
    ASSERT_GT(early.size(), 10u);

    // Leave with half a second of the board's output unread, and stay away
    // for a while of its time; the next client starts afresh, with what
    // was written once it opened the terminal.
    ASSERT_TRUE(control.waitForSeconds(control.seconds() + 0.5)) << board.err();
    terminal.reset();
    ASSERT_TRUE(control.waitForSeconds(control.seconds() + 0.3)) << board.err();
    const double back = control.seconds();
    Fd again(openTerminal(path));
    const std::vector<int> late = ain0Values(readFor(again.get(), 10, 2000));
    ASSERT_GT(late.size(), 10u);
    EXPECT_GE(late.front(), back * kCountsPerSecond - kInFlightCounts) << "back at " << back;
    again.reset();

    EXPECT_EQ(board.stop(), 0) << board.err();
    EXPECT_FALSE(fs::is_symlink(link));
}

// --serial-wait: the first byte the client sees is the first the firmware
// sent, and the stream is the one a file gets.
TEST(SerialPort, WaitHoldsTheBoardUntilTheClientAttaches) {
    const std::string args = " --lines 40" + kRamp + elf();
    const std::string file = (scratch() / "wait_reference.txt").string();
    Boardsim reference("--pace fast --serial file:" + file + args);
    ASSERT_EQ(reference.wait(), 0) << reference.err();
    const std::string expected = slurp(file);
    ASSERT_EQ(expected.rfind("AIN0: 0\r\n", 0), 0u);

    for (const char *endpoint : {"tcp:0", "pty"}) {
        SCOPED_TRACE(endpoint);
        Boardsim board(std::string("--serial ") + endpoint + " --serial-wait --stats" + args);
        const std::string where = board.waitFor("boardsim: UART0 on ");
        ASSERT_NE(where, "") << board.err();
        // It says where to attach.
        EXPECT_EQ(board.waitFor("boardsim: UART0: waiting for a client on "),
                  where + "; the board holds at reset until one attaches");
        sleepFor(0.3);
        Fd client(where[0] == '/' ? openTerminal(where) : connectTo(portOf(where)));
        EXPECT_EQ(readFor(client.get(), 5, expected.size()), expected);
        EXPECT_EQ(board.wait(), 0) << board.err();
        EXPECT_NE(board.err().find("lost 0 bytes with no client"), std::string::npos) << board.err();
        EXPECT_NE(board.err().find("serial dropped      0 lines, 0 bytes"), std::string::npos) << board.err();
    }
}

// Every byte value a client sends reaches UART0's receive FIFO and, sent
// back by a guest that reads the data register, reaches the client again:
// raw both ways, a telnet IAC (0xFF) and the terminal's control characters
// included, at the line's rate (a burst of 1024 bytes would overrun the
// 16-deep FIFO if it arrived at once).
TEST(SerialPort, WhatTheClientSendsReachesTheReceiveFifo) {
    std::string all;
    for (int round = 0; round < 4; ++round) {
        for (int value = 0; value < 256; ++value) all += static_cast<char>(value);
    }
    for (const char *endpoint : {"pty", "tcp:0"}) {
        SCOPED_TRACE(endpoint);
        Boardsim board(std::string("--serial ") + endpoint + " --serial-wait --duration 60s --stats " +
                       FIXTURE_DIR + "/uart_echo.elf");
        const std::string where = board.waitFor("boardsim: UART0 on ");
        ASSERT_NE(where, "") << board.err();
        Fd client(where[0] == '/' ? openTerminal(where) : connectTo(portOf(where)));
        // Bytes sent before the firmware has enabled the UART are lost:
        // probe until one comes back.
        bool echoed = false;
        for (int tries = 0; tries < 500 && !echoed; ++tries) {
            ASSERT_EQ(write(client.get(), "?", 1), 1);
            echoed = !readFor(client.get(), 0.02).empty();
        }
        ASSERT_TRUE(echoed) << board.err();
        // Then a marker: once it is back, so is every probe sent before it
        // (however late a loaded machine brings them), and the line is quiet.
        ASSERT_EQ(write(client.get(), "!", 1), 1);
        std::string probes;
        while (probes.find('!') == std::string::npos) {
            const std::string more = readFor(client.get(), 10, 1);
            ASSERT_FALSE(more.empty()) << "the marker never came back after '" << probes << "'";
            probes += more;
        }
        EXPECT_EQ(probes.find_first_not_of('?'), probes.size() - 1) << probes;
        ASSERT_EQ(write(client.get(), all.data(), all.size()), static_cast<ssize_t>(all.size()));
        EXPECT_EQ(readFor(client.get(), 10, all.size()), all);
        client.reset();
        EXPECT_EQ(board.stop(), 0) << board.err();
    }
}

// What comes back on `fd` until the other end closes it; nothing when it
// is still open after `seconds`.
std::optional<std::string> readUntilClosed(int fd, double seconds) {
    std::string got;
    const auto until = Clock::now() + std::chrono::duration<double>(seconds);
    while (Clock::now() < until) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        char buffer[4096];
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0) return got;  // closed or reset
        got.append(buffer, static_cast<size_t>(n));
    }
    return std::nullopt;
}

// Sends '?' to an echoing image until one comes back (bytes sent before the
// firmware has enabled the UART are lost), then a marker, and reads until
// the marker is back: the line is quiet then. The bytes sent.
size_t probeEcho(int fd) {
    size_t sent = 0;
    bool echoed = false;
    for (int tries = 0; tries < 500 && !echoed; ++tries) {
        EXPECT_EQ(write(fd, "?", 1), 1);
        ++sent;
        echoed = !readFor(fd, 0.02).empty();
    }
    EXPECT_TRUE(echoed);
    EXPECT_EQ(write(fd, "!", 1), 1);
    std::string back;
    while (echoed && back.find('!') == std::string::npos) {
        const std::string more = readFor(fd, 10, 1);
        if (more.empty()) break;
        back += more;
    }
    EXPECT_NE(back.find('!'), std::string::npos);
    return sent + 1;
}

// A web page can make the browser send a request to a local port with a
// body of its choosing (a no-cors fetch, a form post). A TCP client whose
// first bytes are an HTTP request line gets nothing it sent onto UART0 and
// is closed; any other client gets every byte through, in order, and only
// the first bytes that could still be such a line wait for the byte that
// settles it. uart_echo sends back whatever reaches its receive FIFO.
TEST(SerialPort, AWebPageIsTurnedAwayWhileATerminalLosesNothing) {
    Boardsim board("--serial tcp:0 --serial-wait --duration 300s --stats " + std::string(FIXTURE_DIR) +
                   "/uart_echo.elf");
    const uint16_t port = portOf(board.waitFor("boardsim: UART0 on 127.0.0.1:"));
    ASSERT_NE(port, 0) << board.err();
    size_t delivered = 0;
    size_t clients = 0;
    {
        Fd probe(connectTo(port));
        delivered += probeEcho(probe.get());
        ++clients;
    }

    // The most a client's first bytes are held (sim/README.md): "GET /" and
    // `pad` are that many.
    constexpr size_t kRequestLineLimit = 8 * 1024;
    const std::string pad(kRequestLineLimit - 5, 'a');
    // One send and what comes back once it is sent; nothing coming back
    // (in a short pause) shows the bytes held.
    struct Step {
        std::string send;
        std::string back;
    };
    struct Case {
        const char *name;
        std::string curl;         // curl's arguments instead of the steps
        std::vector<Step> steps;
        enum { Delivered, Refused, LeavesMidLine } end;
    };
    const std::string http = "http://127.0.0.1:" + std::to_string(port) + "/";
    const std::vector<Case> cases = {
        {"curl posts", "--data-binary 'ain0 4095' " + http, {}, Case::Refused},
        {"POSTAL is no method", "", {{"POSTAL", "POSTAL"}, {" 2\n", " 2\n"}}, Case::Delivered},
        {"a GET with headers and a body",
         "",
         {{"GET /?q=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 6\r\n\r\ntyped\n", ""}},
         Case::Refused},
        {"GET, a pause, more", "", {{"GET", ""}, {"time\n", "GETtime\n"}}, Case::Delivered},
        {"a preflight",
         "",
         {{"OPTIONS /x HTTP/1.1\r\nOrigin: http://example.com\r\nAccess-Control-Request-Method: PUT\r\n\r\n", ""}},
         Case::Refused},
        {"curl patches", "--request PATCH --data-binary 'ain0 4095' " + http + "x", {}, Case::Refused},
        {"a target without a slash", "", {{"GET ", ""}, {"status", "GET status"}, {"\n", "\n"}}, Case::Delivered},
        {"a line that ends in the target", "", {{"GET /a", ""}, {"\n", "GET /a\n"}}, Case::Delivered},
        {"a request one byte at a time",
         "",
         [] {
             std::vector<Step> steps;
             for (const char c : std::string("DELETE /a HTTP/1.1\r\n")) steps.push_back({std::string(1, c), ""});
             return steps;
         }(),
         Case::Refused},
        {"a line like a request one byte at a time",
         "",
         [] {
             std::vector<Step> steps;
             for (const char c : std::string("GET / HTTP/1.1")) steps.push_back({std::string(1, c), ""});
             steps.push_back({"x", "GET / HTTP/1.1x"});
             return steps;
         }(),
         Case::Delivered},
        {"a bare LF ends a request line", "", {{"PUT /x HTTP/1.0\n", ""}}, Case::Refused},
        {"a version that is not one", "", {{"GET /log HTTP/", ""}, {"x", "GET /log HTTP/x"}, {"\n", "\n"}}, Case::Delivered},
        {"a request line later in the stream", "",
         {{"x", "x"}, {"POST / HTTP/1.1\r\n\r\n", "POST / HTTP/1.1\r\n\r\n"}}, Case::Delivered},
        {"a target up to the limit", "", {{"GET /" + pad, ""}, {"\n", "GET /" + pad + "\n"}}, Case::Delivered},
        {"a target past the limit", "", {{"HEAD /" + pad, ""}}, Case::Refused},
        {"leaves in the middle of a method", "", {{"GE", ""}}, Case::LeavesMidLine},
    };
    size_t refused = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ++clients;
        if (!c.curl.empty()) {
            // curl sees the connection end with no answer.
            const int status = std::system(("curl --silent --max-time 10 " + c.curl + " >/dev/null 2>&1").c_str());
            ASSERT_TRUE(WIFEXITED(status));
            EXPECT_TRUE(WEXITSTATUS(status) == 52 || WEXITSTATUS(status) == 56) << WEXITSTATUS(status);
        } else {
            Fd client(connectTo(port));
            for (const Step &step : c.steps) {
                (void)send(client.get(), step.send.data(), step.send.size(), MSG_NOSIGNAL);
                if (step.back.empty()) {
                    EXPECT_EQ(readFor(client.get(), 0.15), "") << "after '" << step.send << "'";
                } else {
                    EXPECT_EQ(readFor(client.get(), 10, step.back.size()), step.back);
                }
                if (c.end != Case::Refused) delivered += step.send.size();
            }
            if (c.end == Case::Refused) {
                const std::optional<std::string> back = readUntilClosed(client.get(), 10);
                ASSERT_TRUE(back.has_value()) << "still open\n" << board.err();
                EXPECT_EQ(*back, "");
            }
        }
        if (c.end == Case::Refused) {
            ++refused;
            EXPECT_TRUE(board.waitForLines("boardsim: UART0: turned away ", refused)) << board.err();
        } else {
            // Its bytes are the board's before the next client comes.
            EXPECT_TRUE(board.waitForLines("boardsim: UART0: client left", clients - refused)) << board.err();
        }
    }
    EXPECT_EQ(board.stop(), 0) << board.err();
    const std::string err = board.err();
    std::smatch m;
    ASSERT_TRUE(std::regex_search(err, m, std::regex("serial clients +([0-9]+);.*; ([0-9]+) received"))) << err;
    EXPECT_EQ(std::stoull(m[1]), clients);
    EXPECT_EQ(std::stoull(m[2]), delivered) << "bytes handed to the board";
    // Each turned-away client is said once, as what it was.
    EXPECT_TRUE(std::regex_search(err, std::regex("UART0: turned away an HTTP request \\(a web page\\?\\); nothing it "
                                                  "sent reached UART0")))
        << err;
    EXPECT_TRUE(std::regex_search(err, std::regex("UART0: turned away a client whose first 8[0-9]{3} bytes are the "
                                                  "start of an HTTP request line")))
        << err;
}

// The pty is no network port a page can reach: its client's first line
// goes to the board whatever it is.
TEST(SerialPort, APtyClientsRequestLineReachesTheBoard) {
    Boardsim board("--serial pty --serial-wait --duration 300s " + std::string(FIXTURE_DIR) + "/uart_echo.elf");
    const std::string path = board.waitFor("boardsim: UART0 on ");
    ASSERT_EQ(path.rfind("/dev/pts/", 0), 0u) << board.err();
    Fd terminal(openTerminal(path));
    probeEcho(terminal.get());
    const std::string request = "POST / HTTP/1.1\r\n\r\nbody";
    ASSERT_EQ(write(terminal.get(), request.data(), request.size()), static_cast<ssize_t>(request.size()));
    EXPECT_EQ(readFor(terminal.get(), 10, request.size()), request);
    EXPECT_EQ(board.err().find("turned away"), std::string::npos) << board.err();
}

TEST(SerialPort, AFailedWriteEndsTheRunWithOneLineAndExit5) {
    struct Case {
        const char *name;
        std::string args;
        Out out;
        const char *reason;
    };
    const Case cases[] = {
        {"full device", "--serial-out /dev/full", Out::DevNull, "No space left on device"},
        {"full device as a file", "--serial file:/dev/full", Out::DevNull, "No space left on device"},
        {"closed stdout", "", Out::Closed, "Bad file descriptor"},
        {"pipe nobody reads", "", Out::ClosedPipe, "Broken pipe"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Boardsim board(c.args + " --pace fast --duration 1s " + elf(), c.out);
        EXPECT_EQ(board.wait(), 5);
        EXPECT_TRUE(isOneLine(board.err())) << board.err();
        EXPECT_EQ(board.err().rfind("boardsim: serial output ", 0), 0u) << board.err();
        EXPECT_NE(board.err().find(c.reason), std::string::npos) << board.err();
    }
    // The stats count what was written, not what left the UART.
    Boardsim counted("--serial-out /dev/full --pace fast --duration 1s --stats " + elf());
    EXPECT_EQ(counted.wait(), 5);
    EXPECT_NE(counted.err().find("serial output       0 bytes written to /dev/full"), std::string::npos)
        << counted.err();
}

TEST(SerialPort, BadSerialOptionsGiveOneLineAndExit2) {
    const std::string file = (scratch() / "not_a_link").string();
    std::ofstream(file) << "keep me\n";
    const int taken = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(taken, reinterpret_cast<const sockaddr *>(&address), sizeof address), 0);
    ASSERT_EQ(listen(taken, 1), 0);
    ASSERT_EQ(getsockname(taken, reinterpret_cast<sockaddr *>(&address), &length), 0);

    const std::vector<std::string> cases = {
        "--serial bogus",
        "--serial tcp:",
        "--serial tcp:65536",
        "--serial tcp:-1",
        "--serial tcp:0x10",
        "--serial file:",
        "--serial pty --serial-out x.txt",
        "--serial-link /tmp/x",
        "--serial tcp:0 --serial-link /tmp/x",
        "--serial-wait",
        "--serial-out x.txt --serial-wait",
        "--serial pty --serial-link " + file,
        "--serial tcp:" + std::to_string(ntohs(address.sin_port)),
    };
    for (const std::string &args : cases) {
        SCOPED_TRACE(args);
        Boardsim board(args + " --duration 10ms " + elf());
        EXPECT_EQ(board.wait(), 2);
        EXPECT_TRUE(isOneLine(board.err())) << board.err();
        EXPECT_EQ(board.err().rfind("boardsim: ", 0), 0u) << board.err();
    }
    close(taken);
    EXPECT_EQ(slurp(file), "keep me\n");
}

TEST(SerialPort, OutputFileIsTouchedOnlyOnceTheImageIsAccepted) {
    const std::string file = (scratch() / "kept.txt").string();
    std::ofstream(file) << "earlier run\n";
    // Not an ELF file, and an image whose first segment is outside flash
    // and SRAM (refused when it is placed).
    std::string outside = slurp(elf());
    uint32_t phoff = 0;
    std::memcpy(&phoff, outside.data() + 28, 4);
    const uint32_t nowhere = 0x10000000;
    std::memcpy(outside.data() + phoff + 12, &nowhere, 4);
    const std::pair<const char *, std::string> refused[] = {{"not.elf", "text"}, {"outside.elf", outside}};
    for (const auto &[name, bytes] : refused) {
        SCOPED_TRACE(name);
        const std::string image = (scratch() / name).string();
        std::ofstream(image, std::ios::binary) << bytes;
        Boardsim board("--serial-out " + file + " --duration 10ms " + image);
        EXPECT_EQ(board.wait(), 2) << board.err();
        EXPECT_EQ(slurp(file), "earlier run\n");
    }

    Boardsim accepted("--serial-out " + file + " --pace fast --lines 2 --ain0 291 " + elf());
    EXPECT_EQ(accepted.wait(), 0) << accepted.err();
    EXPECT_EQ(slurp(file), "AIN0: 291\r\nAIN1: 0\r\n");

    // "-" is stdout, not a file of that name.
    const std::string command = "cd " + scratch().string() + " && " + BOARDSIM +
                                " --serial-out - --pace fast --lines 2 --ain0 291 " + elf() + " >stdout.txt";
    EXPECT_EQ(std::system(command.c_str()), 0);
    EXPECT_EQ(slurp(scratch() / "stdout.txt"), "AIN0: 291\r\nAIN1: 0\r\n");
    EXPECT_FALSE(fs::exists(scratch() / "-"));
}

// Everything a client gets until the port closes (the end of the run).
std::string readToEnd(int fd, double seconds) { return readFor(fd, seconds); }

// The lines of a stream, each with its CR LF.
std::vector<std::string> linesOf(const std::string &stream) {
    std::vector<std::string> lines;
    for (size_t start = 0, end; start < stream.size(); start = end + 1) {
        end = stream.find('\n', start);
        if (end == std::string::npos) end = stream.size() - 1;
        lines.push_back(stream.substr(start, end - start + 1));
    }
    return lines;
}

// A stalled client's stream against what UART0 sent: the same lines in the
// same order with whole lines left out, never a part of one. The count of
// lines left out.
size_t linesLeftOut(const std::string &got, const std::string &sent) {
    const std::vector<std::string> gotLines = linesOf(got);
    const std::vector<std::string> sentLines = linesOf(sent);
    size_t at = 0;
    for (const std::string &line : gotLines) {
        while (at < sentLines.size() && sentLines[at] != line) ++at;
        if (at == sentLines.size()) {
            ADD_FAILURE() << "a line UART0 did not send, or out of order: '" << line << "'";
            return 0;
        }
        ++at;
    }
    return sentLines.size() - gotLines.size();
}

// Flow control: a client that reads slowly (here: not at all until the board
// has held for it, then all of it) gets every byte UART0 sent, and --stats
// says the board waited.
TEST(SerialPort, AClientThatReadsSlowlyLosesNothing) {
    const std::string args = " --duration 6s --ain1 1234" + kRamp + elf();
    const std::string file = (scratch() / "slow_reference.txt").string();
    Boardsim reference("--pace fast --serial file:" + file + args);
    ASSERT_EQ(reference.wait(), 0) << reference.err();
    const std::string expected = slurp(file);

    for (const char *endpoint : {"tcp:0", "pty"}) {
        SCOPED_TRACE(endpoint);
        Boardsim board(std::string("--serial ") + endpoint + " --serial-wait --control tcp:0 --stats" + args);
        const std::string where = board.waitFor("boardsim: UART0 on ");
        Control control(portOf(board.waitFor("boardsim: control port on ")));
        ASSERT_NE(where, "") << board.err();
        Fd client(where[0] == '/' ? openTerminal(where) : connectTo(portOf(where), 4096));
        ASSERT_TRUE(control.waitForTime(false, 20)) << "the board never held\n" << board.err();
        const std::string got = readToEnd(client.get(), 30);
        EXPECT_EQ(board.wait(), 0) << board.err();
        EXPECT_EQ(got.size(), expected.size());
        EXPECT_TRUE(got == expected);
        const std::string err = board.err();
        EXPECT_TRUE(std::regex_search(err, std::regex("serial held +[1-9][0-9]* times, [0-9.]+ s in all"))) << err;
        EXPECT_NE(err.find("serial dropped      0 lines, 0 bytes"), std::string::npos) << err;
        EXPECT_NE(err.find("; 0 bytes cut"), std::string::npos) << err;
    }
}

// A client that takes nothing for longer than the stall time loses data,
// and only whole lines: what it reads afterwards is every line from one
// that started after it read again, each complete.
TEST(SerialPort, AClientThatStopsReadingLosesWholeLinesOnly) {
    const std::string args = " --duration 8s --ain1 1234" + kRamp + elf();
    const std::string file = (scratch() / "stall_reference.txt").string();
    Boardsim reference("--pace fast --serial file:" + file + args);
    ASSERT_EQ(reference.wait(), 0) << reference.err();
    const std::string expected = slurp(file);

    for (const char *endpoint : {"tcp:0", "pty"}) {
        SCOPED_TRACE(endpoint);
        Boardsim board(std::string("--serial ") + endpoint + " --serial-wait --control tcp:0 --stats" + args);
        const std::string where = board.waitFor("boardsim: UART0 on ");
        Control control(portOf(board.waitFor("boardsim: control port on ")));
        ASSERT_NE(where, "") << board.err();
        Fd client(where[0] == '/' ? openTerminal(where) : connectTo(portOf(where), 4096));
        ASSERT_TRUE(control.waitForTime(false, 20)) << "the board never held\n" << board.err();
        // The board goes on once the client has stalled.
        ASSERT_TRUE(control.waitForTime(true, 20)) << "the board never went on\n" << board.err();
        const std::string got = readToEnd(client.get(), 30);
        EXPECT_EQ(board.wait(), 0) << board.err();

        const size_t leftOut = linesLeftOut(got, expected);
        std::smatch m;
        const std::string err = board.err();
        ASSERT_TRUE(std::regex_search(err, m, std::regex("serial dropped +([0-9]+) lines, ([0-9]+) bytes .*; ([0-9]+) bytes cut")))
            << err;
        EXPECT_GT(leftOut, 0u);
        EXPECT_EQ(std::stoull(m[1]), leftOut);
        EXPECT_EQ(got.size() + std::stoull(m[2]), expected.size());
        EXPECT_EQ(m[3], "0");
        EXPECT_NE(err.find("UART0: the client reads again"), std::string::npos) << err;
    }
}

// A client that leaves with a backlog (the board held for it) hands none of
// it to the next client: that one's stream starts at the time it connected.
TEST(SerialPort, TheNextClientGetsNothingALeavingClientLeftUnread) {
    Boardsim board("--serial tcp:0 --control tcp:0 --duration 30s" + kRamp + elf());
    const uint16_t port = portOf(board.waitFor("boardsim: UART0 on 127.0.0.1:"));
    Control control(portOf(board.waitFor("boardsim: control port on ")));
    ASSERT_NE(port, 0) << board.err();
    {
        Fd leaving(connectTo(port, 4096));
        ASSERT_TRUE(control.waitForTime(false, 20)) << "the board never held\n" << board.err();
    }
    board.waitFor("boardsim: UART0: client left");
    const std::string time = control.ask("time");
    ASSERT_EQ(time.rfind("time ", 0), 0u) << time;
    const double at = std::atof(time.c_str() + 5);
    Fd next(connectTo(port));
    const std::vector<int> values = ain0Values(readFor(next.get(), 0.5));
    ASSERT_GT(values.size(), 10u);
    EXPECT_GE(values.front(), static_cast<int>(at * kCountsPerSecond) - 3) << "at " << at;
}

}  // namespace
