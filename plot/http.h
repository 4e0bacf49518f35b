// The web server's front: the listening socket, every connection until its
// request has wholly arrived, the rules on where a request may come from,
// the live event streams, and a few workers that answer complete requests
// through cpp-httplib's routing.
//
// No thread waits on a client: requests are read by one loop (with a
// deadline, so a slow sender costs a few bytes and no worker), event streams
// are written by the same loop without blocking, and a worker takes a request
// only once all of it is here.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace adcplot {

// What the front reads of a request before deciding on it.
struct RequestHead {
    std::string method;
    std::string path;  // without the query
    std::optional<std::string> host;
    std::optional<std::string> origin;
    std::optional<std::string> contentType;
    uint64_t contentLength = 0;
    bool chunked = false;  // Transfer-Encoding given
};

// The request line and header fields up to (not including) the empty line;
// false when they are not HTTP.
bool parseRequestHead(std::string_view text, RequestHead &out);

// Where a request may come from (a loopback server is otherwise open to any
// web page through DNS rebinding or a cross-origin form post):
// - Host must name the address the server listens on: 127.0.0.1:PORT,
//   localhost:PORT or [::1]:PORT for a loopback one; the exact HOST:PORT
//   given to --http, or for a wildcard (0.0.0.0, ::) any numeric address
//   with PORT, when served beyond this machine. A name that is not one of
//   these is what a rebinding page would send.
// - A request that changes state (any method but GET and HEAD) must carry
//   Origin http://HOST, its own Host; one without Origin is taken only with
//   a content type a browser cannot send cross-origin without asking first
//   (not text/plain, application/x-www-form-urlencoded or
//   multipart/form-data), which keeps `curl -H 'Content-Type: ...'` usable.
class OriginRule {
public:
    OriginRule(const std::string &host, uint16_t port);
    // Empty: allowed. Otherwise why not, for a 403.
    std::string refusal(const RequestHead &head) const;

private:
    bool hostAllowed(std::string_view host) const;

    std::vector<std::string> names_;  // lower case, HOST:PORT
    bool anyNumeric_ = false;         // a wildcard bind
    uint16_t port_;
};

// cpp-httplib's routing, answering one complete request on a stream.
class Router : public httplib::Server {
public:
    bool answer(httplib::Stream &stream) {
        bool closed = false;
        return process_request(stream, true, closed, nullptr);
    }
    // A streamed answer (the CSV download) goes on while the server has a
    // listening socket: cpp-httplib ends it once there is none.
    void serving(int listener) { svr_sock_ = listener; }
};

// One open event stream: appends what is to go out now (possibly nothing);
// false ends the stream.
using EventFeed = std::function<bool(std::string &out)>;

struct HttpLimits {
    size_t maxClients = 256;       // connections of every kind at once
    size_t maxHead = 8192;         // request line and header fields
    size_t maxBody = 1024;         // what the page sends is one command line
    std::chrono::milliseconds requestTime{5000};  // for a whole request to arrive
    std::chrono::milliseconds streamPeriod{50};
    std::chrono::milliseconds streamStall{10000}; // a stream that takes nothing this long is dropped
    size_t workers = 4;
};

class HttpFront {
public:
    HttpFront(Router &router, std::function<EventFeed()> openEvents, const HttpLimits &limits = {});
    ~HttpFront();
    HttpFront(const HttpFront &) = delete;
    HttpFront &operator=(const HttpFront &) = delete;

    // Listens on host:port (0: a free port); the port, or -1 with `error`
    // set ("Address already in use").
    int bind(const std::string &host, uint16_t port, std::string &error);
    void start();
    void stop();

private:
    struct Pending;
    struct Stream;

    using Clock = std::chrono::steady_clock;

    void loop();
    bool acceptAll(std::vector<Pending> &pending);
    bool servePending(Pending &connection, short events, Clock::time_point now);
    Stream openStream(int fd);
    void noticeHangUp(Stream &stream);
    bool readRequest(Pending &connection);
    void decide(Pending &connection);
    void refuse(Pending &connection, int status, const std::string &why);
    void feedStreams(std::vector<Stream> &streams);
    void work();
    void closeClient(int fd);

    Router &router_;
    std::function<EventFeed()> openEvents_;
    HttpLimits limits_;
    std::optional<OriginRule> rule_;
    int listener_ = -1;
    int wake_[2] = {-1, -1};
    std::atomic<bool> stopping_{false};
    bool acceptFailing_ = false;  // said once until a connection is taken again
    std::atomic<size_t> clients_{0};
    std::thread loop_;
    std::vector<std::thread> workers_;

    std::mutex mutex_;
    std::condition_variable ready_;
    struct Job {
        int fd;
        std::string bytes;
    };
    std::deque<Job> jobs_;
};

}  // namespace adcplot
