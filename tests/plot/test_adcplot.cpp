// adcplot as a program: bad input, the CSV log of a capture, nothing lost on
// a signal, and a TCP peer or serial device that goes away and comes back.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <set>
#include <string>
#include <vector>

#include "process.h"

namespace {

using namespace plottest;

const std::string kAdcplot = ADCPLOT;

// Frame i as the board prints it: AIN0 i, AIN1 4095 - i.
std::string frames(int from, int to) {
    std::string out;
    for (int i = from; i < to; ++i) {
        out += "AIN0: " + std::to_string(i) + "\r\nAIN1: " + std::to_string(4095 - i) + "\r\n";
    }
    return out;
}

// The AIN0 values of the CSV's complete rows, and how many rows lack one.
struct Logged {
    std::set<int> complete;
    int incomplete = 0;
    size_t rows = 0;
};

Logged logged(const std::string &csv) {
    Logged out;
    for (const auto &row : csvRows(csv)) {
        if (row.size() != 6 || row[0] == "host_time") continue;
        ++out.rows;
        if (row[2].empty() || row[4].empty()) {
            ++out.incomplete;
            continue;
        }
        EXPECT_EQ(std::stoi(row[2]) + std::stoi(row[4]), 4095) << row[2] << " with " << row[4];
        out.complete.insert(std::stoi(row[2]));
    }
    return out;
}

// The numbers in the half-open ranges [from, to).
std::set<int> ranges(std::initializer_list<std::pair<int, int>> spans) {
    std::set<int> out;
    for (const auto &[from, to] : spans) {
        for (int i = from; i < to; ++i) out.insert(i);
    }
    return out;
}

// Ends adcplot as a service manager would and reads its log.
Logged stopAndRead(Child &child, const fs::path &csv) {
    child.signal(SIGTERM);
    EXPECT_EQ(child.wait(), 0) << child.err();
    return logged(slurp(csv));
}

bool writeAll(int fd, const std::string &text) {
    return ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

struct BadRun {
    const char *name;
    std::vector<std::string> args;
    const char *says;  // part of the one line on stderr
};

TEST(AdcplotCommand, BadInputGivesOneLineAndExit2) {
    const fs::path capture = scratch("capture.txt");
    std::ofstream(capture) << frames(0, 3);
    uint16_t refused = 0;
    {
        const Listener gone;
        refused = gone.port();
    }
    const Listener busy;
    const std::vector<BadRun> runs = {
        {"missing device", {"--serial", "/dev/nonexistent-tty"}, "/dev/nonexistent-tty: No such file or directory"},
        {"not a tty", {"--serial", "/dev/null"}, "not a serial device"},
        {"refused port", {"--tcp", "127.0.0.1:" + std::to_string(refused)}, "Connection refused"},
        {"no port", {"--tcp", "localhost"}, "expected HOST:PORT"},
        {"bad port", {"--tcp", "127.0.0.1:99999"}, "bad port"},
        {"missing capture", {"--file", "/nonexistent/capture"}, "No such file or directory"},
        {"a directory", {"--file", "/tmp"}, "/tmp: Is a directory"},
        {"no source", {"--csv", "x.csv"}, "Exactly 1 option"},
        {"two sources", {"--file", capture, "--tcp", "127.0.0.1:1"}, "Exactly 1 option"},
        {"odd baud", {"--file", capture, "--baud", "12345"}, "not a serial speed"},
        {"csv unwritable", {"--file", capture, "--csv", "/nonexistent/dir/log.csv"}, "cannot open for writing"},
        {"public http", {"--file", capture, "--http", "0.0.0.0:0"}, "add --http-public"},
        {"http port taken", {"--file", capture, "--http", std::to_string(busy.port())}, "cannot listen there"},
        {"bad vref", {"--file", capture, "--vref", "0"}, "--vref"},
    };
    for (const BadRun &run : runs) {
        std::vector<std::string> argv{kAdcplot};
        argv.insert(argv.end(), run.args.begin(), run.args.end());
        Child child(argv, "bad");
        EXPECT_EQ(child.wait(), 2) << run.name;
        const std::string err = child.err();
        EXPECT_NE(err.find(run.says), std::string::npos) << run.name << ": " << err;
        EXPECT_EQ(err.find('\n'), err.size() - 1) << run.name << ": not one line: " << err;
    }
}

// A capture: every frame a row, counts as they came, volts at 3.3 V for
// 4095 counts (or --vref), garbled lines skipped.
TEST(AdcplotCommand, CaptureToCsv) {
    const fs::path capture = scratch("board.txt");
    std::ofstream(capture) << "AIN0: 291\r\nAIN1: 2748\r\nAIN0: 0\r\nAIN1: 4095\r\n\x7f\x01junk\r\nAIN0: 2048\r\nAIN1: 1\r\n";
    struct Case {
        const char *vref;
        std::vector<std::vector<std::string>> cells;  // counts and volts of each row
    };
    const std::vector<Case> cases = {
        {"3.3", {{"291", "0.234505", "2748", "2.214505"}, {"0", "0.000000", "4095", "3.300000"},
                 {"2048", "1.650403", "1", "0.000806"}}},
        {"5", {{"291", "0.355311", "2748", "3.355311"}, {"0", "0.000000", "4095", "5.000000"},
               {"2048", "2.500611", "1", "0.001221"}}},
    };
    for (const Case &c : cases) {
        const fs::path csv = scratch("board.csv");
        Child child({kAdcplot, "--file", capture, "--csv", csv, "--vref", c.vref}, "capture");
        ASSERT_EQ(child.wait(), 0) << child.err();
        const auto rows = csvRows(slurp(csv));
        ASSERT_EQ(rows.size(), 4u);
        EXPECT_EQ(rows[0], (std::vector<std::string>{"host_time", "seconds", "AIN0", "AIN0_V", "AIN1", "AIN1_V"}));
        double previous = 0;
        for (size_t r = 1; r < rows.size(); ++r) {
            ASSERT_EQ(rows[r].size(), 6u);
            EXPECT_EQ(std::vector<std::string>(rows[r].begin() + 2, rows[r].end()), c.cells[r - 1]) << c.vref;
            EXPECT_EQ(rows[r][0].size(), 24u) << rows[r][0];  // 2026-12-24T15:04:05.123Z
            EXPECT_EQ(rows[r][0][10], 'T');
            EXPECT_EQ(rows[r][0].back(), 'Z');
            // A capture's bytes are placed at line speed: 74 bytes take 6.4 ms at 115200 8N1.
            const double seconds = std::stod(rows[r][1]);
            EXPECT_GE(seconds, previous);
            EXPECT_LE(seconds, 74 * 10 / 115200.0 + 1e-6);
            previous = seconds;
        }
    }
}

// Inputs that hold nothing to log end with a summary and exit 1; the
// program says its version, and its help the counts-to-volts rule.
TEST(AdcplotCommand, EndsWithASummary) {
    const fs::path noise = scratch("noise.bin");
    {
        std::ofstream out(noise, std::ios::binary);
        uint32_t x = 12345;
        for (int i = 0; i < 3000; ++i) {
            x = x * 1103515245u + 12345u;
            out.put(static_cast<char>(x >> 24));
        }
    }
    const fs::path good = scratch("good.txt");
    std::ofstream(good) << frames(0, 3) << "AIN0: 99999999999999999999\r\nAIN1: -5\r\n";
    const fs::path empty = scratch("empty.txt");
    std::ofstream(empty) << "";
    struct Case {
        const char *name;
        std::vector<std::string> args;
        int exit;
        std::vector<const char *> says;  // on stderr, or on stdout for --version and --help
    };
    const std::vector<Case> cases = {
        {"random bytes", {"--file", noise}, 1, {"end of input: 0 frames", "no readable line"}},
        {"empty", {"--file", empty}, 1, {"end of input: 0 frames (0 incomplete) from 0 lines", "no readable line"}},
        {"frames and readings out of range", {"--file", good}, 0,
         {"end of input: 3 frames (0 incomplete) from 6 lines; 2 garbled, 0 partial"}},
        {"version", {"--version"}, 0, {"adcplot 0.2.0"}},
        {"help", {"--help"}, 0, {"volts = counts x vref / 4095", "4095 counts"}},
    };
    for (const Case &c : cases) {
        std::vector<std::string> argv{kAdcplot};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        Child child(argv, "summary");
        EXPECT_EQ(child.wait(), c.exit) << c.name << ": " << child.err();
        const std::string said = child.err() + child.out();
        for (const char *text : c.says) EXPECT_NE(said.find(text), std::string::npos) << c.name << ": " << said;
        EXPECT_EQ(said.find("1e+20"), std::string::npos) << c.name;
    }
}

// From a pipe the bytes come at no known speed: each frame is placed when
// it arrived.
TEST(AdcplotCommand, PipeFramesAtArrival) {
    const fs::path fifo = scratch("pipe");
    fs::remove(fifo);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const fs::path csv = scratch("pipe.csv");
    Child child({kAdcplot, "--file", fifo, "--csv", csv}, "pipe");
    const int fd = ::open(fifo.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(writeAll(fd, frames(0, 100)));
    // The second burst 0.7 s after adcplot has taken the first (not after
    // it was written: a loaded machine may let adcplot read it late).
    ASSERT_TRUE(waitFor([&] { return csvRows(slurp(csv)).size() >= 100; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    ASSERT_TRUE(writeAll(fd, frames(100, 200)));
    ::close(fd);
    ASSERT_EQ(child.wait(), 0) << child.err();
    std::vector<double> seconds;
    for (const auto &row : csvRows(slurp(csv))) {
        if (row[0] != "host_time") seconds.push_back(std::stod(row[1]));
    }
    ASSERT_EQ(seconds.size(), 200u);
    // Each burst at its own arrival, not spread back at line speed from it.
    EXPECT_GT(seconds[0], 0.0);
    EXPECT_EQ(seconds[0], seconds[99]);
    EXPECT_EQ(seconds[100], seconds[199]);
    EXPECT_GT(seconds[100] - seconds[99], 0.5);
}

// A CSV log that cannot be written is said at once, with the reason, on
// stderr and in the page's status, while the run goes on; the exit is 1.
TEST(AdcplotCommand, CsvWriteFailureIsSaidAtOnce) {
    const Listener peer;
    Child child({kAdcplot, "--tcp", "127.0.0.1:" + std::to_string(peer.port()), "--csv", "/dev/full", "--http",
                 "127.0.0.1:0"},
                "full");
    const int port = child.numberAfter("plot on http://127.0.0.1:");
    ASSERT_GT(port, 0) << child.err();
    const int fd = peer.accept();
    ASSERT_TRUE(sendAll(fd, frames(0, 100)));
    const char *said = "CSV log /dev/full: write failed: No space left on device";
    ASSERT_TRUE(waitFor([&] { return child.err().find(said) != std::string::npos; })) << child.err();
    const int http = connectTo(static_cast<uint16_t>(port));
    ASSERT_TRUE(sendAll(http, "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n"));
    std::string status;
    char buffer[4096];
    for (ssize_t n; (n = ::recv(http, buffer, sizeof buffer, 0)) > 0;) status.append(buffer, static_cast<size_t>(n));
    ::close(http);
    EXPECT_NE(status.find(std::string("\"problem\":\"") + said), std::string::npos) << status;
    child.signal(SIGTERM);
    EXPECT_EQ(child.wait(), 1);
    ::close(fd);
}

// Ctrl-C or SIGTERM: every frame received is in the CSV; and the log is
// flushed while running, not only at the end.
TEST(AdcplotCommand, SignalLosesNothing) {
    for (const int number : {SIGINT, SIGTERM}) {
        const Listener peer;
        const fs::path csv = scratch("signal.csv");
        Child child({kAdcplot, "--tcp", "127.0.0.1:" + std::to_string(peer.port()), "--csv", csv}, "signal");
        const int fd = peer.accept();
        ASSERT_TRUE(sendAll(fd, frames(0, 1000)));
        ASSERT_TRUE(waitFor([&] { return logged(slurp(csv)).rows >= 900; })) << "not flushed while running";
        child.signal(number);
        EXPECT_EQ(child.wait(), 0) << child.err();
        const Logged log = logged(slurp(csv));
        // The first line after connecting is dropped, so frame 0 lacks AIN0.
        EXPECT_EQ(log.complete, ranges({{1, 1000}})) << strsignal(number);
        EXPECT_EQ(log.incomplete, 1);
        ::close(fd);
    }
}

// The peer goes away (connections refused) and comes back: only the frames
// sent while it was away are missing, and both events are reported.
TEST(AdcplotCommand, TcpPeerGoesAwayAndComesBack) {
    const fs::path csv = scratch("reconnect.csv");
    auto peer = std::make_unique<Listener>();
    const uint16_t port = peer->port();
    Child child({kAdcplot, "--tcp", "127.0.0.1:" + std::to_string(port), "--csv", csv}, "reconnect");
    int fd = peer->accept();
    ASSERT_TRUE(sendAll(fd, frames(0, 200)));
    ASSERT_TRUE(waitFor([&] { return logged(slurp(csv)).rows >= 199; }));
    ::close(fd);
    peer.reset();
    ASSERT_TRUE(waitFor([&] { return child.err().find("closed by the peer; retrying") != std::string::npos; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));  // a few refused retries
    peer = std::make_unique<Listener>(port);
    fd = peer->accept();
    ASSERT_TRUE(waitFor([&] { return child.err().find("connected again") != std::string::npos; }));
    ASSERT_TRUE(sendAll(fd, frames(300, 500)));
    ASSERT_TRUE(waitFor([&] { return logged(slurp(csv)).rows >= 399; }));
    const Logged log = stopAndRead(child, csv);
    ::close(fd);
    EXPECT_EQ(log.complete, ranges({{1, 200}, {301, 500}}));
    EXPECT_EQ(log.incomplete, 2);  // the first frame of each connection
}

// A serial device (a pseudo-terminal behind a stable link, as udev gives a
// board) that disappears mid-stream is reported and opened again.
TEST(AdcplotCommand, SerialDeviceGoesAwayAndComesBack) {
    const fs::path link = scratch("ttyBOARD");
    const fs::path csv = scratch("serial.csv");
    const auto plug = [&](int &master) {
        int slave = -1;
        char name[128];
        ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
        ::close(slave);  // adcplot opens its own
        fcntl(master, F_SETFD, FD_CLOEXEC);  // only this test holds the board's side
        fs::remove(link);
        fs::create_symlink(name, link);
    };
    int master = -1;
    plug(master);
    Child child({kAdcplot, "--serial", link, "--csv", csv}, "serial");
    ASSERT_TRUE(waitFor([&] { return child.err().find("reading serial") != std::string::npos; }));
    ASSERT_TRUE(writeAll(master, frames(0, 100)));
    ASSERT_TRUE(waitFor([&] { return logged(slurp(csv)).rows >= 99; }));
    // The link goes first: a retry that still found it could open whatever
    // pseudo-terminal took the freed number meanwhile (another test's, on a
    // busy machine), and wait there for frames that never come.
    fs::remove(link);
    ::close(master);
    ASSERT_TRUE(waitFor([&] { return child.err().find("retrying") != std::string::npos; })) << child.err();
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    plug(master);
    ASSERT_TRUE(waitFor([&] { return child.err().find("connected again") != std::string::npos; })) << child.err();
    ASSERT_TRUE(writeAll(master, frames(200, 300)));
    ASSERT_TRUE(waitFor([&] { return logged(slurp(csv)).rows >= 199; }));
    const Logged log = stopAndRead(child, csv);
    ::close(master);
    EXPECT_EQ(log.complete, ranges({{1, 100}, {201, 300}}));
}

}  // namespace

namespace {

// Reads `from` for `seconds`; what it gets goes on to `to` (when open) and
// into `forwarded`.
void pump(int from, int to, double seconds, std::string *forwarded) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    char buffer[4096];
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{from, POLLIN, 0};
        if (::poll(&p, 1, 10) != 1) continue;
        const ssize_t n = ::recv(from, buffer, sizeof buffer, 0);
        if (n <= 0) return;
        if (to >= 0 && forwarded) {
            forwarded->append(buffer, static_cast<size_t>(n));
            sendAll(to, std::string(buffer, static_cast<size_t>(n)));
        }
    }
}

// Complete and incomplete frames in what one connection carried, its first
// line dropped as adcplot does.
std::pair<int, int> framesIn(const std::string &segment) {
    int complete = 0, incomplete = 0;
    bool haveAin0 = false;
    for (size_t at = segment.find('\n') + 1; at < segment.size();) {
        const size_t end = segment.find('\n', at);
        if (end == std::string::npos) break;
        const std::string line = segment.substr(at, end - at);
        if (line.rfind("AIN0: ", 0) == 0) {
            if (haveAin0) ++incomplete;
            haveAin0 = true;
        } else {
            if (haveAin0) ++complete;
            else ++incomplete;
            haveAin0 = false;
        }
        at = end + 1;
    }
    return {complete, incomplete + (haveAin0 ? 1 : 0)};
}

// How many times `text` holds `what`.
int occurrences(const std::string &text, const std::string &what) {
    int count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++count;
    return count;
}

// The median of `values` (taken by copy: it reorders them).
double median(std::vector<double> values) {
    const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    std::nth_element(values.begin(), middle, values.end());
    return *middle;
}

}  // namespace

// The simulated board at constant inputs, its serial port on TCP, through a
// relay that drops adcplot's connection for a while: the CSV holds the exact
// readings at the line's frame rate, and only what was sent while away is
// missing.
TEST(AdcplotCommand, SimulatedBoardThroughTcp) {
    Child board({BOARDSIM, "--serial", "tcp:0", "--pace", "realtime", "--ain0", "1.65V", "--ain1", "0.5V",
                 "--duration", "30s", ADCSTREAM_ELF},
                "board");
    const int boardPort = board.numberAfter("UART0 on 127.0.0.1:");
    ASSERT_GT(boardPort, 0) << board.err();

    auto relay = std::make_unique<Listener>();
    const uint16_t port = relay->port();
    const fs::path csv = scratch("board.csv");
    Child plot({kAdcplot, "--tcp", "127.0.0.1:" + std::to_string(port), "--csv", csv}, "plot");
    std::string first, second;
    int client = relay->accept();
    // The board's stream is taken only once adcplot is connected, so nothing
    // queues while adcplot starts (however long a loaded machine makes that).
    const int upstream = connectTo(static_cast<uint16_t>(boardPort));
    ASSERT_GE(upstream, 0);
    pump(upstream, client, 2.0, &first);
    ::close(client);
    relay.reset();  // away: refused
    pump(upstream, -1, 1.0, nullptr);
    relay = std::make_unique<Listener>(port);
    client = relay->accept();
    pump(upstream, client, 1.0, &second);
    ::close(client);
    // The second connection's end, not the first's: adcplot has read all
    // the relay sent it.
    ASSERT_TRUE(waitFor([&] { return occurrences(plot.err(), "closed by the peer") == 2; })) << plot.err();
    plot.signal(SIGTERM);
    ASSERT_EQ(plot.wait(), 0) << plot.err();
    ::close(upstream);
    board.signal(SIGINT);
    board.wait();

    const auto [complete1, incomplete1] = framesIn(first);
    const auto [complete2, incomplete2] = framesIn(second);
    int complete = 0, incomplete = 0;
    std::vector<double> times;
    for (const auto &row : csvRows(slurp(csv))) {
        if (row[0] == "host_time") continue;
        ASSERT_EQ(row.size(), 6u);
        if (row[2].empty() || row[4].empty()) {
            ++incomplete;
            continue;
        }
        ++complete;
        EXPECT_EQ(std::vector<std::string>(row.begin() + 2, row.end()),
                  (std::vector<std::string>{"2048", "1.650403", "620", "0.499634"}));
        times.push_back(std::stod(row[1]));
    }
    EXPECT_EQ(complete, complete1 + complete2);
    EXPECT_EQ(incomplete, incomplete1 + incomplete2);
    // What follows indexes the first connection's frames.
    ASSERT_GT(complete1, 800);
    ASSERT_GE(times.size(), static_cast<size_t>(complete1));
    // "AIN0: 2048\r\nAIN1: 620\r\n" is 23 characters at 10 bits each: a frame
    // every 23 x 10 / 115200 s. The frames of one read are placed that far
    // apart, whenever the read came; the CSV has the microsecond.
    const size_t firstRun = static_cast<size_t>(complete1);
    const double framePeriod = 23 * 10 / 115200.0;
    std::vector<double> gaps, spans;
    for (size_t i = 0; i + 1 < firstRun; ++i) gaps.push_back(times[i + 1] - times[i]);
    EXPECT_NEAR(median(gaps), framePeriod, 1.5e-6);
    // Over the whole connection the frames keep to the line's rate. A frame's
    // time is its read's, so a read the scheduler delayed puts its frames
    // late by as much: the rate is the median over the spans of half the
    // connection, which such delays, however long, move only when they hit
    // most frames' reads, not the quotient of two frames' times.
    const size_t half = firstRun / 2;
    for (size_t i = 0; i + half < firstRun; ++i) spans.push_back((times[i + half] - times[i]) / static_cast<double>(half));
    const double rate = 1 / median(spans);
    EXPECT_NEAR(rate, 1 / framePeriod, 1 / framePeriod * 0.03);
    std::printf("frames logged %d of %d sent; %.1f frames/s for a line rate of %.1f; median gap %.1f us\n",
                complete + incomplete, complete1 + incomplete1 + complete2 + incomplete2, rate, 1 / framePeriod,
                median(gaps) * 1e6);
}
