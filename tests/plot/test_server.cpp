// adcplot's web server as a client sees it, over raw sockets and curl:
// requests from elsewhere refused, bodies bounded, and a server that open
// pages, slow senders and a crowd of connections cannot starve.
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "process.h"

namespace {

using namespace plottest;
using Clock = std::chrono::steady_clock;

const std::string kAdcplot = ADCPLOT;

// A stand-in for boardsim's control port: answers every line with "ok LINE"
// (`ain0` and `ain1` as the board does) and keeps what it was sent.
class FakeControl {
public:
    FakeControl() : thread_([this] { serve(); }) {}
    ~FakeControl() {
        stop_ = true;
        thread_.join();
    }
    FakeControl(const FakeControl &) = delete;
    FakeControl &operator=(const FakeControl &) = delete;
    uint16_t port() const { return listener_.port(); }
    std::vector<std::string> lines() {
        const std::lock_guard lock(mutex_);
        return lines_;
    }

private:
    void serve() {
        std::vector<int> clients;
        std::string input;
        while (!stop_) {
            std::vector<pollfd> fds{{listener_.fd(), POLLIN, 0}};
            for (const int fd : clients) fds.push_back({fd, POLLIN, 0});
            if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
            if (fds[0].revents & POLLIN) clients.push_back(listener_.accept());
            for (size_t i = 1; i < fds.size(); ++i) {
                if (!fds[i].revents) continue;
                char buffer[512];
                const ssize_t n = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
                if (n <= 0) continue;
                input.append(buffer, static_cast<size_t>(n));
                for (size_t end; (end = input.find('\n')) != std::string::npos; input.erase(0, end + 1)) {
                    const std::string line = input.substr(0, end);
                    {
                        const std::lock_guard lock(mutex_);
                        lines_.push_back(line);
                    }
                    sendAll(fds[i].fd, line == "ain0" || line == "ain1" ? "ok " + line + " sine:1Hz:1V:3V 2.1234V\n"
                                                                        : "ok " + line + "\n");
                }
            }
        }
        for (const int fd : clients) ::close(fd);
    }

    const Listener listener_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<std::string> lines_;
    std::thread thread_;
};

// Reads until the server closes, `until` shows up, or `seconds` pass.
std::string readFrom(int fd, double seconds = 10, const std::string &until = "") {
    std::string out;
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    char buffer[4096];
    while (Clock::now() < end && (until.empty() || out.find(until) == std::string::npos)) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 20) != 1) continue;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        out.append(buffer, static_cast<size_t>(n));
    }
    return out;
}

// "HTTP/1.1 403 Forbidden..." gives 403; 0 for no response.
int statusOf(const std::string &response) {
    return response.rfind("HTTP/1.1 ", 0) == 0 ? std::atoi(response.c_str() + 9) : 0;
}

// One raw request on a new connection; the whole response.
std::string roundTrip(uint16_t port, const std::string &request, double seconds = 10) {
    const int fd = connectTo(port);
    if (fd < 0) return {};
    sendAll(fd, request);
    const std::string response = readFrom(fd, seconds);
    ::close(fd);
    return response;
}

std::string get(uint16_t port, const std::string &path) {
    return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
}

// adcplot serving a capture's page (and `extra` options).
struct Served {
    explicit Served(const std::string &name, const std::vector<std::string> &extra = {}) {
        const fs::path capture = scratch(name + ".txt");
        std::ofstream(capture) << "AIN0: 1\r\nAIN1: 2\r\n";
        std::vector<std::string> argv{kAdcplot, "--file", capture, "--http", "127.0.0.1:0"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        child = std::make_unique<Child>(argv, name);
        port = static_cast<uint16_t>(child->numberAfter("plot on http://127.0.0.1:"));
    }
    std::unique_ptr<Child> child;
    uint16_t port = 0;
};

struct OriginCase {
    const char *name;
    const char *method;
    const char *path;
    std::string host, origin, contentType;  // "-": not sent
    int status;
};

// Every request is checked before it is carried out: Host must be this
// server's own address (a DNS-rebinding page sends its own name), and a
// command must come with this page's own Origin, or without one from a
// client that sends a content type no browser sends cross-origin unasked.
TEST(AdcplotServer, RefusesRequestsFromElsewhere) {
    FakeControl control;
    const Served served("origin", {"--control", "127.0.0.1:" + std::to_string(control.port())});
    ASSERT_GT(served.port, 0) << served.child->err();
    const std::string p = std::to_string(served.port);
    const std::string own = "127.0.0.1:" + p;
    const std::vector<OriginCase> cases = {
        {"loopback address", "GET", "/", own, "-", "-", 200},
        {"localhost", "GET", "/api/status", "localhost:" + p, "-", "-", 200},
        {"IPv6 loopback", "GET", "/api/status", "[::1]:" + p, "-", "-", 200},
        {"name in capitals", "GET", "/", "LocalHost:" + p, "-", "-", 200},
        {"rebinding name", "GET", "/api/status", "evil.example:" + p, "-", "-", 403},
        {"name without a port", "GET", "/", "evil.example", "-", "-", 403},
        {"loopback without the port", "GET", "/", "127.0.0.1", "-", "-", 403},
        {"another port", "GET", "/", "127.0.0.1:" + std::to_string(served.port + 1), "-", "-", 403},
        {"a name ending in ours", "GET", "/", own + ".evil.example", "-", "-", 403},
        {"no Host", "GET", "/", "-", "-", "-", 403},
        {"stream for a rebinding name", "GET", "/events", "evil.example:" + p, "-", "-", 403},
        {"inputs for a rebinding name", "GET", "/api/inputs", "evil.example:" + p, "-", "-", 403},
        {"own origin", "POST", "/api/control", own, "http://" + own, "text/plain", 200},
        {"own origin, localhost", "POST", "/api/control", "localhost:" + p, "http://localhost:" + p, "-", 200},
        {"foreign origin", "POST", "/api/control", own, "http://evil.example", "text/plain", 403},
        {"opaque origin", "POST", "/api/control", own, "null", "text/plain", 403},
        {"the other loopback name", "POST", "/api/control", own, "http://localhost:" + p, "text/plain", 403},
        {"https", "POST", "/api/control", own, "https://" + own, "text/plain", 403},
        {"rebinding name, its own origin", "POST", "/api/control", "evil.example:" + p, "http://evil.example:" + p,
         "text/plain", 403},
        {"no origin, text", "POST", "/api/control", own, "-", "text/plain; charset=utf-8", 403},
        {"no origin, form", "POST", "/api/control", own, "-", "application/x-www-form-urlencoded", 403},
        {"no origin, multipart", "POST", "/api/control", own, "-", "multipart/form-data; boundary=x", 403},
        {"no origin, no type", "POST", "/api/control", own, "-", "-", 403},
        {"no origin, a type browsers ask first for", "POST", "/api/control", own, "-", "text/x-command", 200},
    };
    std::vector<std::string> carriedOut;
    for (size_t i = 0; i < cases.size(); ++i) {
        const OriginCase &c = cases[i];
        const std::string body = std::string(c.method) == "POST" ? "probe " + std::to_string(i) : "";
        std::string request = std::string(c.method) + " " + c.path + " HTTP/1.1\r\n";
        if (c.host != "-") request += "Host: " + c.host + "\r\n";
        if (c.origin != "-") request += "Origin: " + c.origin + "\r\n";
        if (c.contentType != "-") request += "Content-Type: " + c.contentType + "\r\n";
        if (!body.empty()) request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        const std::string response = roundTrip(served.port, request + "\r\n" + body);
        EXPECT_EQ(statusOf(response), c.status) << c.name << ":\n" << response;
        if (!body.empty() && c.status == 200) carriedOut.push_back(body);
    }
    // curl, as a user types it: the plain form post is refused, a content
    // type of its own is taken.
    const std::string url = "http://127.0.0.1:" + p + "/api/control";
    Child plain({"/usr/bin/curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-d", "probe plain", url}, "curl1");
    EXPECT_EQ(plain.wait(), 0);
    EXPECT_EQ(plain.out(), "403");
    Child typed({"/usr/bin/curl", "-s", "-H", "Content-Type: text/x-command", "--data-binary", "probe typed", url},
                "curl2");
    EXPECT_EQ(typed.wait(), 0);
    EXPECT_EQ(typed.out(), "ok probe typed\n");
    carriedOut.push_back("probe typed");
    // Only what was allowed reached the board.
    EXPECT_EQ(control.lines(), carriedOut);
}

// Bodies are bounded to what the page sends, and refused on the head alone:
// a huge Content-Length is answered at once, its body never read.
TEST(AdcplotServer, BoundsRequestBodies) {
    FakeControl control;
    const Served served("body", {"--control", "127.0.0.1:" + std::to_string(control.port())});
    ASSERT_GT(served.port, 0) << served.child->err();
    const std::string head = "POST /api/control HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(served.port) +
                             "\r\nOrigin: http://127.0.0.1:" + std::to_string(served.port) + "\r\n";
    struct Case {
        const char *name;
        std::string request;
        int status;
    };
    const std::vector<Case> cases = {
        {"300 MB announced, none sent", head + "Content-Length: 300000000\r\n\r\n", 413},
        {"one byte past the limit", head + "Content-Length: 1025\r\n\r\n" + std::string(1025, 'a'), 413},
        // At the limit the body is read; the route wants one short line.
        {"at the limit", head + "Content-Length: 1024\r\n\r\n" + std::string(1024, 'a'), 400},
        {"chunked", head + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 411},
        {"two lengths", head + "Content-Length: 4\r\nContent-Length: 400\r\n\r\ntime", 400},
        {"a head past 8 KB", head + "X-Filler: " + std::string(9000, 'x') + "\r\n\r\n", 431},
        {"not HTTP", "hello there\r\n\r\n", 400},
    };
    for (const Case &c : cases) {
        const auto start = Clock::now();
        const std::string response = roundTrip(served.port, c.request, 5);
        EXPECT_EQ(statusOf(response), c.status) << c.name << ":\n" << response;
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(3)) << c.name << ": not answered at once";
    }
    EXPECT_TRUE(control.lines().empty());
}

// An open page holds an event stream. Well past the worker count of them,
// a new page still loads; and the streams keep flowing.
TEST(AdcplotServer, OpenPagesDoNotStarveANewOne) {
    const Served served("streams");
    ASSERT_GT(served.port, 0) << served.child->err();
    constexpr int kPages = 64;
    std::vector<int> streams;
    for (int i = 0; i < kPages; ++i) {
        const int fd = connectTo(served.port);
        ASSERT_GE(fd, 0);
        sendAll(fd, get(served.port, "/events"));
        streams.push_back(fd);
    }
    const auto opened = Clock::now() + std::chrono::seconds(15);
    const auto left = [](Clock::time_point end) { return std::chrono::duration<double>(end - Clock::now()).count(); };
    for (const int fd : streams) {
        const std::string start = readFrom(fd, left(opened), "event: status");
        ASSERT_EQ(statusOf(start), 200) << start;
        ASSERT_NE(start.find("event: status"), std::string::npos) << start;
    }
    const auto before = Clock::now();
    for (const char *path : {"/", "/app.js", "/app.css", "/uPlot.min.js", "/api/status"}) {
        EXPECT_EQ(statusOf(roundTrip(served.port, get(served.port, path))), 200) << path;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - before).count();
    std::printf("a page's five requests took %.3f s beside %d open event streams\n", seconds, kPages);
    // A status event comes every second on every stream.
    const auto again = Clock::now() + std::chrono::seconds(5);
    for (const int fd : streams) {
        EXPECT_NE(readFrom(fd, left(again), "event: status").find("event: status"), std::string::npos);
        ::close(fd);
    }
}

// A sender that gives a header byte a second takes no worker, and is
// dropped with 408 once the request has had its 5 s.
TEST(AdcplotServer, SlowSendersAreTimedOut) {
    const Served served("slow");
    ASSERT_GT(served.port, 0) << served.child->err();
    constexpr int kSlow = 50;
    const std::string request = get(served.port, "/");
    std::vector<int> slow;
    for (int i = 0; i < kSlow; ++i) slow.push_back(connectTo(served.port));
    const auto start = Clock::now();
    for (size_t at = 0; at < 3; ++at) {
        for (const int fd : slow) sendAll(fd, request.substr(at, 1));
        EXPECT_EQ(statusOf(roundTrip(served.port, request, 5)), 200) << "beside slow senders, second " << at;
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    const auto end = start + std::chrono::seconds(12);
    for (const int fd : slow) {
        const std::string response = readFrom(fd, std::chrono::duration<double>(end - Clock::now()).count());
        EXPECT_EQ(statusOf(response), 408) << response;
        ::close(fd);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_GT(seconds, 4.5);  // the 5 s a request has, not a reaction to the first gap
}

// Connections are bounded; the one past the bound is told so, and once
// some close, requests are answered again.
TEST(AdcplotServer, BoundsItsClients) {
    const Served served("crowd");
    ASSERT_GT(served.port, 0) << served.child->err();
    constexpr int kBound = 256;
    std::vector<int> idle;
    for (int i = 0; i < kBound; ++i) {
        const int fd = connectTo(served.port);
        ASSERT_GE(fd, 0) << i;
        idle.push_back(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // all taken in
    const std::string refused = roundTrip(served.port, get(served.port, "/api/status"), 5);
    EXPECT_EQ(statusOf(refused), 503) << refused;
    EXPECT_NE(refused.find("too many connections (at most 256)"), std::string::npos) << refused;
    for (int i = 0; i < 8; ++i) {
        ::close(idle.back());
        idle.pop_back();
    }
    EXPECT_TRUE(waitFor([&] { return statusOf(roundTrip(served.port, get(served.port, "/api/status"), 5)) == 200; },
                        5));
    for (const int fd : idle) ::close(fd);
}

// A second adcplot on a port the first listens on does not start beside it.
TEST(AdcplotServer, TakenPortIsRefused) {
    const Served first("first");
    ASSERT_GT(first.port, 0) << first.child->err();
    const fs::path capture = scratch("second.txt");
    std::ofstream(capture) << "AIN0: 1\r\nAIN1: 2\r\n";
    Child second({kAdcplot, "--file", capture, "--http", "127.0.0.1:" + std::to_string(first.port)}, "second");
    EXPECT_EQ(second.waitUpTo(5), 2) << "started beside the first";
    EXPECT_NE(second.err().find("cannot listen there: Address already in use"), std::string::npos) << second.err();
    EXPECT_EQ(statusOf(roundTrip(first.port, get(first.port, "/api/status"))), 200);
}

}  // namespace
