// boardsim's control port, through a real socket while the product image
// runs in real time: inputs change at the simulated time the answer gives,
// and every line gets one answer without ending the run.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "board/board.h"
#include "board_run.h"
#include "host/control.h"

namespace {

using namespace boardsim;

// One line of the board's output and the simulated time it was complete.
struct Line {
    Picos at;
    std::string text;
};

class ControlRun {
public:
    explicit ControlRun(std::array<std::string, 2> ain) : board_(options(std::move(ain))) {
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
        runner_ = std::thread([this] { result_ = board_.run(); });
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port_->port());
        EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    }
    ~ControlRun() {
        finish();
        ::close(fd_);
    }

    // Sends one line and reads one answer line.
    std::string ask(const std::string &command) {
        const std::string line = command + "\n";
        EXPECT_EQ(::send(fd_, line.data(), line.size(), MSG_NOSIGNAL), static_cast<ssize_t>(line.size()));
        std::string answer;
        char c = 0;
        pollfd p{fd_, POLLIN, 0};
        while (::poll(&p, 1, 3000) == 1 && ::recv(fd_, &c, 1, 0) == 1 && c != '\n') answer += c;
        return answer;
    }

    const std::vector<Line> &finish() {
        if (runner_.joinable()) runner_.join();
        return lines_;
    }
    const RunResult &result() const { return result_; }

private:
    static BoardOptions options(std::array<std::string, 2> ain) {
        BoardOptions out;
        out.ain = std::move(ain);
        out.duration = kPicosPerSecond * 6 / 5;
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

// A pass is two lines, about 2.1 ms; a reading printed within 3 ms of the
// change may come from a conversion made just before it.
constexpr Picos kSettle = 3 * kPicosPerMicrosecond * 1000;

TEST(ControlPort, ChangesAnInputAtTheSimulatedTimeItReports) {
    ControlRun run({"1.65V", "0V"});
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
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

// `ain0` and `ain1` alone: each input's source as last given (on the
// command line or through the port) and its level now, which a wave's
// moves.
TEST(ControlPort, TellsEachInputsSourceAndLevel) {
    ControlRun run({"", "sine:1Hz:1V:3V"});
    const auto level = [](const std::string &answer) { return std::atof(answer.c_str() + answer.rfind(' ') + 1); };
    EXPECT_EQ(run.ask("ain0"), "ok ain0 0V 0.0000V");
    // The sine's level at the simulated time, within the 10 ms a chunk of
    // the run moves between two answers.
    double lowest = 3, highest = 1;
    for (int i = 0; i < 4; ++i) {
        const std::string answer = run.ask("ain1");
        const double seconds = std::atof(run.ask("time").c_str() + 5);
        ASSERT_EQ(answer.rfind("ok ain1 sine:1Hz:1V:3V ", 0), 0u) << answer;
        EXPECT_EQ(answer.back(), 'V') << answer;
        EXPECT_NEAR(level(answer), 2 + std::sin(2 * M_PI * seconds), 0.1) << answer << " at " << seconds;
        lowest = std::min(lowest, level(answer));
        highest = std::max(highest, level(answer));
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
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
    run.finish();
}

}  // namespace
