// boardsim's control port, through a real socket while the product image
// runs in real time: inputs change at the simulated time the answer gives,
// every line gets one answer without ending the run, and no client (one
// that does not read, a web page, a crowd, a FIFO named as a source) can
// stall the port, the board or the end of the process.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "board/board.h"
#include "board_run.h"
#include "boardsim_process.h"
#include "host/control.h"
#include "../scratch_dir.h"

namespace {

using namespace boardsim;

// One line of the board's output and the simulated time it was complete.
struct Line {
    Picos at;
    std::string text;
};

using Clock = std::chrono::steady_clock;

int connectTo(uint16_t port, int receiveBuffer = 0) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (receiveBuffer) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    return fd;
}

void sendText(int fd, const std::string &text) {
    EXPECT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
}

// One line from `fd` (without its line feed); empty after `seconds` or at
// the end of the connection.
std::string readLine(int fd, double seconds = 3) {
    std::string line;
    const auto until = Clock::now() + std::chrono::duration<double>(seconds);
    char c = 0;
    while (Clock::now() < until) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) != 1) continue;
        if (::recv(fd, &c, 1, 0) != 1 || c == '\n') return line;
        line += c;
    }
    return line;
}

// Whether the other end has closed or reset the connection within `seconds`
// (what was sent before is read away).
bool closedWithin(int fd, double seconds) {
    const auto until = Clock::now() + std::chrono::duration<double>(seconds);
    while (Clock::now() < until) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) != 1) continue;
        char buffer[4096];
        if (::recv(fd, buffer, sizeof buffer, 0) <= 0) return true;
    }
    return false;
}

// Polls `done` until it holds; false after `seconds` (a guard against a hang).
bool waitUntil(const std::function<bool()> &done, double seconds) {
    const auto until = Clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        if (Clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

class ControlRun {
public:
    explicit ControlRun(std::array<std::string, 2> ain, Picos duration = kPicosPerSecond * 6 / 5)
        : board_(options(std::move(ain), duration)) {
        board_.setSerialSink([this](uint8_t byte) {
            if (byte == '\n') {
                lines_.push_back({board_.clock().now(), line_});
                line_.clear();
            } else if (byte != '\r') {
                line_ += static_cast<char>(byte);
            }
        });
        board_.load(simtest::productImage());
        port_ = std::make_unique<ControlPort>(board_, 0);
        runner_ = std::thread([this] {
            result_ = board_.run();
            port_->runEnded();  // as boardsim does
        });
        fd_ = connectTo(port_->port());
    }
    ~ControlRun() {
        finish();
        ::close(fd_);
    }

    // Sends one line and reads one answer line.
    std::string ask(const std::string &command) {
        sendText(fd_, command + "\n");
        return readLine(fd_);
    }

    const std::vector<Line> &finish() {
        if (runner_.joinable()) runner_.join();
        return lines_;
    }
    void stop() {
        board_.requestStop();
        finish();
    }
    const RunResult &result() const { return result_; }
    uint16_t port() const { return port_->port(); }

private:
    static BoardOptions options(std::array<std::string, 2> ain, Picos duration) {
        BoardOptions out;
        out.ain = std::move(ain);
        out.duration = duration;
        out.realtime = true;
        return out;
    }

    Board board_;
    std::unique_ptr<ControlPort> port_;
    std::thread runner_;
    RunResult result_;
    std::vector<Line> lines_;
    std::string line_;
    int fd_ = -1;
};

// "ok ain0 ... at 0.512345s" -> picoseconds.
Picos timeIn(const std::string &answer) {
    const size_t at = answer.rfind(' ');
    return static_cast<Picos>(std::llround(std::atof(answer.c_str() + at + 1) * 1e12));
}

// A pass is two lines, at most 24 characters, about 2.1 ms; its readings
// are converted once the pass before it is all in the 16-character TX
// FIFO, so the line that ends a pass leaves up to 40 character times
// (3.5 ms at 115200 8N1) after its conversion: a reading printed within
// 4 ms of the change may come from a conversion made just before it.
constexpr Picos kSettle = 4 * kPicosPerMicrosecond * 1000;

TEST(ControlPort, ChangesAnInputAtTheSimulatedTimeItReports) {
    ControlRun run({"1.65V", "0V"});
    // Once the board has run 0.2 s of its own time (a loaded machine may take
    // longer for it than the wall clock says).
    ASSERT_TRUE(waitUntil([&] { return timeIn(run.ask("time")) >= kPicosPerSecond / 5; }, 20)) << "the run stood still";
    const std::string first = run.ask("ain0 0.5V");
    const std::string second = run.ask("ain1 sine:2Hz:0V:3.3V");
    const std::string time = run.ask("time");
    ASSERT_EQ(first.rfind("ok ain0 0.5V at ", 0), 0u) << first;
    ASSERT_EQ(second.rfind("ok ain1 sine:2Hz:0V:3.3V at ", 0), 0u) << second;
    ASSERT_EQ(time.rfind("time ", 0), 0u) << time;
    const Picos ain0At = timeIn(first), ain1At = timeIn(second);
    EXPECT_GT(ain0At, kPicosPerSecond / 10);
    EXPECT_GE(ain1At, ain0At);
    EXPECT_GE(timeIn(time), ain1At);

    const std::vector<Line> &lines = run.finish();
    int before = 0, after = 0, firstAin1After = -1;
    for (const Line &line : lines) {
        const bool ain0 = line.text.rfind("AIN0: ", 0) == 0;
        const int value = std::atoi(line.text.c_str() + 6);
        if (line.at < ain0At) {
            ++before;
            EXPECT_EQ(value, ain0 ? 2048 : 0) << line.text;
        } else if (ain0 && line.at > ain0At + kSettle) {
            ++after;
            EXPECT_EQ(value, 620) << line.text;  // round(0.5 / 3.3 * 4095)
        } else if (!ain0 && line.at > ain1At + kSettle && firstAin1After < 0) {
            firstAin1After = value;
        }
    }
    EXPECT_GT(before, 50);
    EXPECT_GT(after, 50);
    // The sine starts at its midpoint, rising, when it is set.
    EXPECT_GE(firstAin1After, 2048);
    EXPECT_LT(firstAin1After, 2048 + 200);
    EXPECT_EQ(run.result().reason, StopReason::Duration);
}

// A FIFO nobody writes to, in the test's scratch directory.
std::string fifo() {
    const std::string path = testutil::scratchDirectory("boardsim_control_") / "unwritten.fifo";
    if (!std::filesystem::exists(path)) {
        EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
    }
    return path;
}

TEST(ControlPort, AnswersEveryLineAndKeepsRunning) {
    struct Case {
        std::string command;
        std::string answer;  // how the answer starts
    };
    const std::vector<Case> cases = {
        {"time", "time "},
        {"  ain0   2048  ", "ok ain0 2048 at "},
        {"ain1 triangle:1Hz:0V:3.3V", "ok ain1 triangle:1Hz:0V:3.3V at "},
        {"ain0 1650mV", "ok ain0 1650mV at "},
        {"ain0", "ok ain0 1650mV 1.6500V"},
        {"ain0 sine:2Hz", "error: ain0: "},
        {"ain0 5000", "error: ain0: "},
        {"ain2 1V", "error: unknown command 'ain2'"},
        {"AIN0 1V", "error: unknown command 'AIN0'"},
        {"time now", "error: time takes nothing"},
        {std::string(2000, 'x'), "error: line too long"},
        // No client names a file: refused before it is opened (a FIFO with
        // no writer would block the port for good).
        {"ain0 csv:/etc/passwd", "error: ain0: analog source 'csv:/etc/passwd': a file source is given on "
                                 "boardsim's command line only"},
        {"ain1 csv:" + fifo(), "error: ain1: analog source 'csv:"},
        {"time", "time "},
    };
    ControlRun run({"1V", "2V"});
    for (const Case &c : cases) {
        const std::string answer = run.ask(c.command);
        EXPECT_EQ(answer.rfind(c.answer, 0), 0u) << c.command << " -> " << answer;
    }
    run.finish();
    EXPECT_EQ(run.result().reason, StopReason::Duration);
}

// The README's one-liner: socat sends two lines, closes its sending side
// and prints the two answers.
TEST(ControlPort, AClientThatHasSentItsLastLineGetsEveryAnswer) {
    ControlRun run({"1V", "0V"}, kPicosPerSecond * 3);
    const std::string command = "printf 'ain0 0.5V\\ntime\\n' | " SOCAT " -t 5 - TCP:127.0.0.1:" + std::to_string(run.port());
    FILE *socat = ::popen(command.c_str(), "r");
    ASSERT_NE(socat, nullptr);
    std::string out;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, socat)) out += buffer;
    EXPECT_EQ(::pclose(socat), 0);
    EXPECT_TRUE(std::regex_match(out, std::regex("ok ain0 0\\.5V at [0-9.]+s\ntime [0-9.]+s\n"))) << out;
    run.stop();
}

// `ain0` and `ain1` alone: each input's source as last given (on the
// command line or through the port) and its level now, which a wave's
// moves.
TEST(ControlPort, TellsEachInputsSourceAndLevel) {
    ControlRun run({"", "sine:1Hz:1V:3V"}, kPicosPerSecond * 30);
    const auto level = [](const std::string &answer) { return std::atof(answer.c_str() + answer.rfind(' ') + 1); };
    EXPECT_EQ(run.ask("ain0"), "ok ain0 0V 0.0000V");
    // The sine's level at the simulated time: the answer's moment lies
    // between the times answered just before and just after it (however far
    // the run moved meanwhile on a loaded machine), so its level is one the
    // sine passes through in that span, to the answer's four decimals.
    const auto sine = [](double seconds) { return 2 + std::sin(2 * M_PI * seconds); };
    const auto timeNow = [&run] { return std::atof(run.ask("time").c_str() + 5); };
    double lowest = 3, highest = 1;
    for (int i = 0; i < 4; ++i) {
        const double before = timeNow();
        const std::string answer = run.ask("ain1");
        const double after = timeNow();
        ASSERT_EQ(answer.rfind("ok ain1 sine:1Hz:1V:3V ", 0), 0u) << answer;
        EXPECT_EQ(answer.back(), 'V') << answer;
        ASSERT_LE(before, after);
        double low = std::min(sine(before), sine(after)), high = std::max(sine(before), sine(after));
        for (int k = 1; k < 1000; ++k) {
            const double value = sine(before + (after - before) * k / 1000);
            low = std::min(low, value);
            high = std::max(high, value);
        }
        constexpr double kRounding = 1e-4;  // the level's four decimals and the times' microsecond
        EXPECT_GE(level(answer), low - kRounding) << answer << " between " << before << " and " << after << " s";
        EXPECT_LE(level(answer), high + kRounding) << answer << " between " << before << " and " << after << " s";
        lowest = std::min(lowest, level(answer));
        highest = std::max(highest, level(answer));
        // The next one 150 ms of the board's time on (not of the wall's,
        // which a loaded machine may spend without moving the board).
        ASSERT_TRUE(waitUntil([&] { return timeNow() >= after + 0.15; }, 20)) << "the run stood still";
    }
    EXPECT_GT(highest - lowest, 0.3);
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"ain0 0.5V", "ok ain0 0.5V 0.5000V"},
        {"ain1 2048", "ok ain1 2048 1.6504V"},  // 2048 x 3.3 V / 4095
        {"ain0 sine:x", "ok ain0 0.5V 0.5000V"},  // a refused source changes nothing
    };
    for (const auto &[set, query] : cases) {
        run.ask(set);
        EXPECT_EQ(run.ask(query.substr(3, 4)), query) << set;
    }
    run.stop();
}

// Once the run has ended the board runs nothing more: every command for it
// is answered at once, however many a client has sent.
TEST(ControlPort, AnEndedRunIsAnsweredAtOnce) {
    ControlRun run({"1V", "2V"}, kPicosPerSecond / 5);
    run.finish();
    const int fd = connectTo(run.port());
    std::string many;
    for (int i = 0; i < 50; ++i) many += "time\nain0 1V\n";
    sendText(fd, many);
    for (int i = 0; i < 100; ++i) {
        ASSERT_EQ(readLine(fd, 10), "error: the run has ended") << i;
    }
    ::close(fd);
}

// A web page may post to any local port; what it sends is HTTP, and none
// of its lines is run.
TEST(ControlPort, AnHttpRequestIsTurnedAwayUnrun) {
    ControlRun run({"1V", "0V"}, kPicosPerSecond * 3);
    const std::string requests[] = {
        "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/plain\r\nContent-Length: 10\r\n\r\nain0 4095\n",
        "GET /ain0%204095 HTTP/1.0\r\n\r\nain0 4095\n",
        "PUT /x HTTP/1.1\nain0 4095\n",
        // A page of the same origin (a name rebound to 127.0.0.1) may send a
        // method of its own making without a preflight.
        "report /ain0 HTTP/1.1\r\n\r\nain0 4095\n",
    };
    for (const std::string &request : requests) {
        SCOPED_TRACE(request);
        const int fd = connectTo(run.port());
        sendText(fd, request);
        EXPECT_EQ(readLine(fd).rfind("error: this is boardsim's control port", 0), 0u);
        EXPECT_TRUE(closedWithin(fd, 3));
        ::close(fd);
    }
    EXPECT_EQ(run.ask("time").rfind("time ", 0), 0u);
    run.stop();
    for (const Line &line : run.finish()) EXPECT_NE(line.text, "AIN0: 4095");
}

// A crowd: up to the limit every client is served, one more is told why
// it is turned away, and a place that comes free is taken again.
TEST(ControlPort, ClientsBeyondTheLimitAreToldAndTurnedAway) {
    ControlRun run({"1V", "0V"}, kPicosPerSecond * 20);
    std::vector<int> clients{};
    // The run's own client is one of them.
    for (size_t i = 1; i < ControlPort::kMaxClients; ++i) {
        clients.push_back(connectTo(run.port()));
        sendText(clients.back(), "time\n");
        ASSERT_EQ(readLine(clients.back()).rfind("time ", 0), 0u) << i;
    }
    const int extra = connectTo(run.port());
    EXPECT_EQ(readLine(extra), "error: too many control clients (16 at a time); try again later");
    EXPECT_TRUE(closedWithin(extra, 3));
    ::close(extra);
    ::close(clients.back());
    clients.pop_back();
    // Until the port has seen the place come free, however long that takes
    // a loaded machine (fifty quick tries could all come before it).
    EXPECT_TRUE(waitUntil([&] {
        const int again = connectTo(run.port());
        sendText(again, "time\n");
        const bool served = readLine(again).rfind("time ", 0) == 0;
        ::close(again);
        return served;
    }, 20));
    for (const int fd : clients) ::close(fd);
    run.stop();
}

// A client that sends and never reads is dropped once it has taken none of
// its answers for a while; everyone else is answered meanwhile.
TEST(ControlPort, AClientThatDoesNotReadIsDroppedNotWaitedFor) {
    ControlRun run({"1V", "0V"}, kPicosPerSecond * 60);
    const int silent = connectTo(run.port(), 4096);
    ::fcntl(silent, F_SETFL, ::fcntl(silent, F_GETFL) | O_NONBLOCK);
    const std::string junk = [] {
        std::string text;
        for (int i = 0; i < 200; ++i) text += "x\n";
        return text;
    }();
    bool dropped = false;
    const auto until = Clock::now() + std::chrono::seconds(30);
    int answered = 0;
    while (!dropped && Clock::now() < until) {
        const ssize_t n = ::send(silent, junk.data(), junk.size(), MSG_NOSIGNAL);
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) dropped = true;
        pollfd p{silent, 0, 0};
        if (::poll(&p, 1, 0) == 1 && (p.revents & (POLLERR | POLLHUP))) dropped = true;
        // The others are answered all along.
        if (run.ask("time").rfind("time ", 0) == 0) ++answered;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(dropped);
    EXPECT_GT(answered, 10);
    ::close(silent);
    run.stop();
}

// boardsim with its control port, stdout to /dev/null.
struct ControlledBoardsim {
    explicit ControlledBoardsim(const std::vector<std::string> &extra, const std::string &prefix = "")
        : child(argv(extra, prefix), "/dev/null") {
        const std::smatch match = child.waitForErr(std::regex(R"(control port on 127\.0\.0\.1:(\d+))"));
        port = static_cast<uint16_t>(std::stoi(match[1].str()));
    }
    static std::vector<std::string> argv(const std::vector<std::string> &extra, const std::string &prefix) {
        std::vector<std::string> args;
        // A limit set in a shell that then becomes boardsim.
        if (!prefix.empty()) args = {"/bin/sh", "-c", prefix + "; exec \"$0\" \"$@\""};
        args.push_back(BOARDSIM);
        args.insert(args.end(), {"--control", "tcp:0"});
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(ADCSTREAM_ELF);
        return args;
    }
    gdbtest::Child child;
    uint16_t port = 0;
};

// SIGTERM ends boardsim promptly whatever its clients do: one streams
// commands and reads nothing, one named a FIFO as a source, one is silent.
TEST(ControlProcess, StopSignalEndsTheRunWhateverTheClientsDo) {
    ControlledBoardsim board({"--pace", "realtime"});
    const int streaming = connectTo(board.port, 4096);
    const int named = connectTo(board.port);
    const int silent = connectTo(board.port);
    sendText(named, "ain0 csv:" + fifo() + "\n");
    EXPECT_EQ(readLine(named).rfind("error: ain0: ", 0), 0u);
    ::fcntl(streaming, F_SETFL, ::fcntl(streaming, F_GETFL) | O_NONBLOCK);
    std::string commands;
    for (int i = 0; i < 2000; ++i) commands += "time\n";
    for (int i = 0; i < 20; ++i) (void)::send(streaming, commands.data(), commands.size(), MSG_NOSIGNAL);
    const auto signalled = Clock::now();
    EXPECT_EQ(board.child.stop(SIGTERM, 20000), 0) << board.child.err;
    // Generous: before, this took minutes; the port's promise is a second.
    EXPECT_LT(Clock::now() - signalled, std::chrono::seconds(5)) << board.child.err;
    for (const int fd : {streaming, named, silent}) ::close(fd);
}

// While the board holds at reset for a serial client, commands still reach
// it: an input set then holds from time 0.
TEST(ControlProcess, CommandsReachABoardHeldForItsSerialClient) {
    ControlledBoardsim board({"--serial", "tcp:0", "--serial-wait", "--lines", "2"});
    const int fd = connectTo(board.port);
    sendText(fd, "time\nain0 1V\n");
    EXPECT_EQ(readLine(fd), "time 0.000000s");
    EXPECT_EQ(readLine(fd), "ok ain0 1V at 0.000000s");
    const std::smatch serial = board.child.waitForErr(std::regex(R"(UART0 on 127\.0\.0\.1:(\d+))"));
    const int uart = connectTo(static_cast<uint16_t>(std::stoi(serial[1].str())));
    std::string first;
    for (char c = 0; first.size() < 11 && ::recv(uart, &c, 1, 0) == 1;) first += c;
    EXPECT_EQ(first, "AIN0: 1241\r");
    EXPECT_EQ(board.child.wait(20000), 0) << board.child.err;
    ::close(uart);
    ::close(fd);
}

#if !defined(__SANITIZE_ADDRESS__)
// Up to `enough` bytes from `fd` within `seconds`.
std::string readFor(int fd, double seconds, size_t enough) {
    std::string got;
    const auto until = Clock::now() + std::chrono::duration<double>(seconds);
    while (got.size() < enough && Clock::now() < until) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) != 1) continue;
        char buffer[4096];
        const ssize_t n = ::recv(fd, buffer, std::min(sizeof buffer, enough - got.size()), 0);
        if (n <= 0) break;
        got.append(buffer, static_cast<size_t>(n));
    }
    return got;
}

// The CPU time a process has used, user and system, in seconds.
double cpuSeconds(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    long ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14 || i == 15) ticks += std::stol(field);  // utime, stime
    }
    return static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// At the open-file limit accepting fails; the ports wait and try again
// instead of spinning, and take the clients once descriptors are free.
// (Not in the sanitizer build: its checks need a descriptor of their own
// and report bad objects when there is none.)
TEST(ControlProcess, TheOpenFileLimitPausesAcceptingWithoutSpinning) {
    ControlledBoardsim board({"--serial", "tcp:0", "--pace", "realtime"}, "ulimit -n 20");
    const std::smatch serial = board.child.waitForErr(std::regex(R"(UART0 on 127\.0\.0\.1:(\d+))"));
    const uint16_t uartPort = static_cast<uint16_t>(std::stoi(serial[1].str()));
    std::vector<int> clients;
    for (int i = 0; i < 15; ++i) clients.push_back(connectTo(board.port));
    board.child.waitForErr(std::regex("control port: cannot accept a client: Too many open files"));
    const int uart = connectTo(uartPort);
    board.child.waitForErr(std::regex("UART0: cannot accept a client: Too many open files"));

    // CPU time over two seconds of failing accepts: a loop that retried at
    // once would use all of it.
    const auto cpu = [&] { return cpuSeconds(board.child.pid()); };
    const double before = cpu();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_LT(cpu() - before, 1.0);

    // Descriptors come free (the clients taken first leave): the clients
    // that waited are served.
    for (int i = 0; i < 10; ++i) ::close(clients[i]);
    clients.erase(clients.begin(), clients.begin() + 10);
    sendText(clients.back(), "time\n");
    EXPECT_EQ(readLine(clients.back(), 10).rfind("time ", 0), 0u);
    EXPECT_FALSE(readFor(uart, 10, 1).empty());
    for (const int fd : clients) ::close(fd);
    ::close(uart);
    EXPECT_EQ(board.child.stop(SIGTERM), 0) << board.child.err;
}

// The debugger's port at the open-file limit: it waits and tries again, as
// the other ports do, and takes the debugger once a descriptor is free.
TEST(ControlProcess, TheOpenFileLimitPausesTheDebuggersPortWithoutSpinning) {
    ControlledBoardsim board({"--gdb", "0"}, "ulimit -n 20");
    const std::smatch gdb = board.child.waitForErr(std::regex(R"(gdb server on 127\.0\.0\.1:(\d+))"));
    const uint16_t gdbPort = static_cast<uint16_t>(std::stoi(gdb[1].str()));
    std::vector<int> clients;
    for (int i = 0; i < 16; ++i) clients.push_back(connectTo(board.port));
    board.child.waitForErr(std::regex("control port: cannot accept a client: Too many open files"));
    const int debugger = connectTo(gdbPort);
    board.child.waitForErr(std::regex("gdb: cannot accept a client: Too many open files"));
    const double before = cpuSeconds(board.child.pid());
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_LT(cpuSeconds(board.child.pid()) - before, 1.0);

    for (int i = 0; i < 10; ++i) ::close(clients[i]);
    clients.erase(clients.begin(), clients.begin() + 10);
    sendText(debugger, "$?#3f");
    EXPECT_EQ(readFor(debugger, 10, 1), "+");
    for (const int fd : clients) ::close(fd);
    ::close(debugger);
    board.child.stop(SIGTERM);
}

#endif

TEST(ControlProcess, APortInUseIsOneLineAndExit2) {
    const int taken = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(taken, reinterpret_cast<const sockaddr *>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(taken, 1), 0);
    ASSERT_EQ(::getsockname(taken, reinterpret_cast<sockaddr *>(&address), &length), 0);
    const std::string port = std::to_string(ntohs(address.sin_port));
    gdbtest::Child child({BOARDSIM, "--control", "tcp:" + port, "--pace", "fast", "--duration", "1s", ADCSTREAM_ELF},
                         "/dev/null");
    EXPECT_EQ(child.wait(), 2);
    EXPECT_EQ(child.err, "boardsim: control port: cannot listen on 127.0.0.1:" + port + ": Address already in use\n");
    ::close(taken);
}

}  // namespace
