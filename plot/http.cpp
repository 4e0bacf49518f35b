/*
 * Takes connections, reads and checks their requests, and passes each to a pool of worker threads
 * or keeps it as an event stream. One loop thread polls the listener, the unfinished requests and
 * the streams, so a slow client holds up no worker while its request arrives. A socket moves from
 * pending to either a job or a stream, and whoever holds it then has to close it. Loop and workers
 * share the job queue under the mutex. bind() must succeed before start(), and stop() joins the
 * threads before their descriptors are closed.
 */
#include "http.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <iterator>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>

namespace adcplot {

namespace {

constexpr auto kAcceptBackoff = std::chrono::milliseconds(100);
constexpr auto kDrainTime = std::chrono::milliseconds(1000);  // reading what follows a refusal
constexpr int kListenBacklog = 128;
constexpr int kIoTimeoutMs = 5000;  // a worker's wait for a client to take or give bytes

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// "a.b.c.d" or an IPv6 literal (without brackets).
bool isNumericAddress(const std::string &host) {
    in6_addr v6{};
    in_addr v4{};
    // inet_pton returns 1 only for a well-formed address and does no name lookup, so host names
    // give false.
    return inet_pton(AF_INET, host.c_str(), &v4) == 1 || inet_pton(AF_INET6, host.c_str(), &v6) == 1;
}

std::string hostPort(const std::string &host, uint16_t port) {
    const bool v6 = host.find(':') != std::string::npos;
    // IPv6 gets brackets so that its own colons stay apart from the port's: ::1 and 8080 give
    // [::1]:8080.
    return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

const char *reason(int status) {
    switch (status) {
        case 400: return "Bad Request";
        case 403: return "Forbidden";
        case 408: return "Request Timeout";
        case 411: return "Length Required";
        case 413: return "Payload Too Large";
        case 431: return "Request Header Fields Too Large";
        case 503: return "Service Unavailable";
        default: return "Error";
    }
}

std::string plainResponse(int status, const std::string &text) {
    // Content-Length counts the prefix and the line feed too: the 19 characters of 'not an HTTP
    // request' make a body of 29.
    const std::string body = "adcplot: " + text + "\n";
    return "HTTP/1.1 " + std::to_string(status) + " " + reason(status) +
           "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

// A request the front has read whole, replayed to cpp-httplib, and the
// client's socket behind it for the answer.
class BufferedStream : public httplib::Stream {
public:
    BufferedStream(int fd, std::string bytes) : fd_(fd), bytes_(std::move(bytes)) {}

    bool is_readable() const override { return at_ < bytes_.size() || wait(POLLIN); }
    bool is_writable() const override { return wait(POLLOUT); }
    ssize_t read(char *ptr, size_t size) override {
        if (at_ < bytes_.size()) {
            // One call hands out buffered bytes only, even when size asks for more; socket bytes
            // come with a later call.
            const size_t n = std::min(size, bytes_.size() - at_);
            std::memcpy(ptr, bytes_.data() + at_, n);
            at_ += n;
            return static_cast<ssize_t>(n);
        }
        if (!wait(POLLIN)) return -1;
        return ::recv(fd_, ptr, size, 0);
    }
    ssize_t write(const char *ptr, size_t size) override {
        if (!wait(POLLOUT)) return -1;
        const ssize_t n = ::send(fd_, ptr, size, MSG_NOSIGNAL);
        // The sockets are non-blocking, so EAGAIN can still come after a good poll; 0 says that
        // nothing was taken, not that the client is gone.
        return n < 0 && errno == EAGAIN ? 0 : n;
    }
    void get_remote_ip_and_port(std::string &ip, int &port) const override { address(false, ip, port); }
    void get_local_ip_and_port(std::string &ip, int &port) const override { address(true, ip, port); }
    socket_t socket() const override { return fd_; }

private:
    bool wait(short events) const {
        pollfd p{fd_, events, 0};
        // A bare hang-up or error also makes poll return 1, so the wanted event itself is checked;
        // a timeout gives false as well.
        return ::poll(&p, 1, kIoTimeoutMs) == 1 && (p.revents & events);
    }
    void address(bool local, std::string &ip, int &port) const {
        sockaddr_storage address{};
        socklen_t size = sizeof address;
        auto *any = reinterpret_cast<sockaddr *>(&address);
        if ((local ? getsockname(fd_, any, &size) : getpeername(fd_, any, &size)) != 0) return;
        char host[NI_MAXHOST], service[NI_MAXSERV];
        if (getnameinfo(any, size, host, sizeof host, service, sizeof service,
                        NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
            ip = host;
            port = static_cast<int>(std::strtol(service, nullptr, 10));
        }
    }

    int fd_;
    std::string bytes_;
    size_t at_ = 0;
};

}  // namespace

// Takes the head without its closing empty line and expects a fresh `out`, since a slot already
// filled counts as a repeat. On false, `out` may be partly filled. For 'GET /events?x=1 HTTP/1.1'
// the method is GET and the path /events, with the query cut off.
bool parseRequestHead(std::string_view text, RequestHead &out) {
    const size_t lineEnd = text.find("\r\n");
    const std::string_view line = text.substr(0, lineEnd);
    const size_t space1 = line.find(' ');
    const size_t space2 = line.rfind(' ');
    if (space1 == std::string_view::npos || space2 == space1 || line.substr(space2 + 1).rfind("HTTP/1.", 0) != 0) {
        return false;
    }
    out.method = line.substr(0, space1);
    const std::string_view target = line.substr(space1 + 1, space2 - space1 - 1);
    out.path = target.substr(0, target.find('?'));
    for (size_t at = lineEnd == std::string_view::npos ? text.size() : lineEnd + 2; at < text.size();) {
        // The last field has no line end after it: find gives npos, the minimum turns that into
        // the text's end, and the next `at` lies past it, which ends the loop.
        const size_t end = std::min(text.size(), text.find("\r\n", at));
        const std::string_view field = text.substr(at, end - at);
        at = end + 2;
        const size_t colon = field.find(':');
        if (colon == 0 || colon == std::string_view::npos) return false;
        const std::string name = lower(field.substr(0, colon));
        const std::string value(trimmed(field.substr(colon + 1)));
        // A repeated Host, Origin or length is how requests get smuggled.
        const auto once = [&](std::optional<std::string> &slot) {
            if (slot) return false;
            slot = value;
            return true;
        };
        if (name == "host" && !once(out.host)) return false;
        if (name == "origin" && !once(out.origin)) return false;
        if (name == "content-type" && !once(out.contentType)) return false;
        if (name == "transfer-encoding") out.chunked = true;
        if (name == "content-length") {
            uint64_t length = 0;
            const auto [stop, rc] = std::from_chars(value.data(), value.data() + value.size(), length);
            // Digits have to fill the whole value: '12a', '+5' and an empty value are refused, and
            // so is a number beyond 64 bits.
            if (rc != std::errc() || stop != value.data() + value.size() || value.empty()) return false;
            if (out.contentLength && out.contentLength != length) return false;
            out.contentLength = length;
        }
    }
    return true;
}

// Expects the port really bound, not a requested 0, because each accepted name is stored with it.
// A wildcard listener also accepts any numeric address with that port.
OriginRule::OriginRule(const std::string &host, uint16_t port) : port_(port) {
    in6_addr v6{};
    in_addr v4{};
    const bool wildcard = host == "0.0.0.0" || host == "::" || host.empty() ||
                          (inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_UNSPECIFIED(&v6));
    anyNumeric_ = wildcard;
    names_.push_back(lower(hostPort(host, port)));
    // The loopback names reach a loopback or wildcard listener from this
    // machine; a page served on them is this machine's.
    const bool loopback = host == "localhost" ||
                          (inet_pton(AF_INET, host.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127) ||
                          (inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6));
    if (loopback || wildcard) {
        const char *const loopbackNames[] = {"127.0.0.1", "localhost", "::1"};
        std::transform(std::begin(loopbackNames), std::end(loopbackNames), std::back_inserter(names_),
                       [port](const char *name) { return hostPort(name, port); });
    }
}

bool OriginRule::hostAllowed(std::string_view host) const {
    const std::string name = lower(host);
    if (std::find(names_.begin(), names_.end(), name) != names_.end()) return true;
    if (!anyNumeric_) return false;
    const size_t colon = name.rfind(':');
    // Splits at the last colon, since an IPv6 address has colons of its own: [::1]:8080 gives port
    // 8080 and, without its brackets, ::1. A DNS name does not pass here, even if it resolves to
    // this machine.
    if (colon == std::string::npos || name.substr(colon + 1) != std::to_string(port_)) return false;
    std::string address = name.substr(0, colon);
    if (address.size() >= 2 && address.front() == '[' && address.back() == ']') {
        address = address.substr(1, address.size() - 2);
    }
    return isNumericAddress(address);
}

// Returns why the request is refused, or an empty string to let it through. Host is checked first
// and for every method, because the Origin test below is made against it.
std::string OriginRule::refusal(const RequestHead &head) const {
    if (!head.host) return "a request without Host";
    if (!hostAllowed(*head.host)) return "Host '" + *head.host + "' is not this server's address";
    // GET and HEAD pass on Host alone, which fits only while no route changes state on them.
    if (head.method == "GET" || head.method == "HEAD") return {};
    if (head.origin) {
        if (lower(*head.origin) != "http://" + lower(*head.host)) {
            return "Origin '" + *head.origin + "' is not this page's";
        }
        return {};
    }
    // Parameters are cut off first, so 'text/plain; charset=utf-8' is compared as text/plain.
    // lower() copies the text before the temporary from substr is gone.
    const std::string type = head.contentType ? lower(trimmed(head.contentType->substr(0, head.contentType->find(';')))) : "";
    // These are the types a browser lets a page on another site send without asking first; other
    // types need a CORS preflight.
    if (type.empty() || type == "text/plain" || type == "application/x-www-form-urlencoded" ||
        type == "multipart/form-data") {
        return "a command without Origin needs a content type such as text/x-command";
    }
    return {};
}

// A connection whose request is still coming, or that is refused and being
// drained before it closes.
struct HttpFront::Pending {
    int fd = -1;
    // The whole request must arrive by then; new bytes do not extend it. While draining, it is the
    // time to close.
    Clock::time_point deadline;
    std::string bytes;
    size_t headEnd = 0;  // just past the empty line; 0 until it is here
    // An empty method means the head has not been parsed yet.
    RequestHead head;
    bool draining = false;
    bool done = false;  // handed on or closed
};

struct HttpFront::Stream {
    int fd = -1;
    // Null marks the stream as ended; loop() then closes the socket and removes the entry.
    EventFeed feed;
    std::string out;
    Clock::time_point stalledSince{};
    bool stalled = false;
};

HttpFront::HttpFront(Router &router, std::function<EventFeed()> openEvents, const HttpLimits &limits)
    : router_(router), openEvents_(std::move(openEvents)), limits_(limits) {
    // The front refuses a larger body on its head; cpp-httplib's own limit
    // holds the same line behind it.
    router_.set_payload_max_length(limits_.maxBody);
}

HttpFront::~HttpFront() {
    // The threads still poll and accept on these descriptors, so they are joined before one is
    // closed.
    stop();
    if (listener_ >= 0) ::close(listener_);
    for (const int fd : wake_) {
        if (fd >= 0) ::close(fd);
    }
}

// Returns the bound port, or -1 with the reason in `error`. The first address that can be listened
// on is used and the rest are ignored. `error` is not cleared on success, so go by the return
// value.
int HttpFront::bind(const std::string &host, uint16_t port, std::string &error) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo *found = nullptr;
    const std::string service = std::to_string(port);
    if (const int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
        error = gai_strerror(rc);
        return -1;
    }
    error = "no address";
    for (const addrinfo *a = found; a && listener_ < 0; a = a->ai_next) {
        // Non-blocking, because acceptAll() accepts until EAGAIN and would otherwise hang the loop
        // thread.
        const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) continue;
        // SO_REUSEADDR only: a port another program listens on stays its own
        // (SO_REUSEPORT would share it and split the requests).
        const int on = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (a->ai_family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
        if (::bind(fd, a->ai_addr, a->ai_addrlen) == 0 && ::listen(fd, kListenBacklog) == 0) {
            listener_ = fd;
        } else {
            error = std::strerror(errno);
            ::close(fd);
        }
    }
    freeaddrinfo(found);
    if (listener_ < 0) return -1;
    sockaddr_storage address{};
    socklen_t size = sizeof address;
    // Asked from the socket, because port 0 lets the system choose the number.
    getsockname(listener_, reinterpret_cast<sockaddr *>(&address), &size);
    const uint16_t bound = ntohs(address.ss_family == AF_INET6
                                     ? reinterpret_cast<sockaddr_in6 *>(&address)->sin6_port
                                     : reinterpret_cast<sockaddr_in *>(&address)->sin_port);
    rule_.emplace(host, bound);
    router_.serving(listener_);
    return bound;
}

void HttpFront::start() {
    // Made before the loop thread, which polls it at once. Both ends are non-blocking, so draining
    // the pipe ends with EAGAIN instead of waiting for more.
    if (pipe2(wake_, O_NONBLOCK | O_CLOEXEC) != 0) throw std::runtime_error(std::strerror(errno));
    loop_ = std::thread([this] { loop(); });
    for (size_t i = 0; i < limits_.workers; ++i) workers_.emplace_back([this] { work(); });
}

void HttpFront::stop() {
    if (stopping_.exchange(true)) return;
    router_.serving(INVALID_SOCKET);
    if (wake_[1] >= 0) {
        const char byte = 0;
        [[maybe_unused]] const ssize_t n = ::write(wake_[1], &byte, 1);
    }
    ready_.notify_all();
    // The loop goes first, so no job is queued after the workers have left. A worker leaves only
    // when the queue is empty, so requests already queued are still answered.
    if (loop_.joinable()) loop_.join();
    for (std::thread &worker : workers_) worker.join();
    workers_.clear();
    for (const Job &job : jobs_) ::close(job.fd);
    jobs_.clear();
}

void HttpFront::closeClient(int fd) {
    ::close(fd);
    --clients_;
}

// One thread for every connection that is not a worker's: poll, take new
// connections, read requests, feed the streams.
void HttpFront::loop() {
    std::vector<Pending> pending;
    std::vector<Stream> streams;
    Clock::time_point acceptAfter{}, nextTick = Clock::now();
    while (!stopping_) {
        const auto now = Clock::now();
        // The wake pipe, the listener (unless backing off), then each
        // pending connection and each stream, in that order.
        std::vector<pollfd> fds{{wake_[0], POLLIN, 0}, {now >= acceptAfter ? listener_ : -1, POLLIN, 0}};
        auto wakeAt = std::max(nextTick, now);
        for (const Pending &c : pending) {
            fds.push_back({c.fd, POLLIN, 0});
            wakeAt = std::min(wakeAt, c.deadline);
        }
        std::transform(streams.begin(), streams.end(), std::back_inserter(fds), [](const Stream &s) {
            return pollfd{s.fd, static_cast<short>(POLLIN | (s.out.empty() ? 0 : POLLOUT)), 0};
        });
        if (now < acceptAfter) wakeAt = std::min(wakeAt, acceptAfter);
        // Truncation would turn 0.4 ms into 0 and make poll spin until the time comes; the extra
        // millisecond rounds it up.
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(wakeAt - now).count() + 1;
        if (::poll(fds.data(), fds.size(), static_cast<int>(std::min<int64_t>(wait, 1000))) < 0 && errno != EINTR) {
            break;
        }
        if (fds[0].revents) {
            char drain[64];
            while (::read(wake_[0], drain, sizeof drain) > 0) {}
        }
        // Connections accepted below have no entry in `fds`. This count, taken first, keeps them
        // from reading another's events and still finds the streams after `pending` has shrunk.
        const size_t polledPending = pending.size();
        if ((fds[1].revents & POLLIN) && !acceptAll(pending)) acceptAfter = Clock::now() + kAcceptBackoff;
        const auto after = Clock::now();
        for (size_t i = 0; i < pending.size(); ++i) {
            const short events = i < polledPending ? fds[2 + i].revents : short{0};
            if (servePending(pending[i], events, after)) streams.push_back(openStream(pending[i].fd));
        }
        std::erase_if(pending, [](const Pending &c) { return c.done; });
        // Streams opened in this pass sit past the end of `fds` and are skipped until the next
        // poll.
        for (size_t j = 0; j < streams.size() && 2 + polledPending + j < fds.size(); ++j) {
            if (fds[2 + polledPending + j].revents & (POLLIN | POLLHUP | POLLERR)) noticeHangUp(streams[j]);
        }
        if (after >= nextTick) {
            feedStreams(streams);
            nextTick = after + limits_.streamPeriod;
        }
        // Removed last, so the indexes used above stay matched to `fds`.
        std::erase_if(streams, [this](const Stream &s) {
            if (s.feed) return false;
            closeClient(s.fd);
            return true;
        });
    }
    for (const Pending &c : pending) closeClient(c.fd);
    for (const Stream &s : streams) closeClient(s.fd);
}

// Reads what a pending connection sent, and decides on its request once the
// head is here, or on its deadline. True: it is an event stream, now the
// caller's.
bool HttpFront::servePending(Pending &c, short events, Clock::time_point now) {
    if (events & (POLLIN | POLLHUP | POLLERR)) {
        if (!readRequest(c)) {
            closeClient(c.fd);
            c.done = true;
            return false;
        }
        // readRequest() leaves headEnd at 0 for a head that is too long, even a complete one, so
        // both cases end here. With a maxHead of 8192, a head of 8194 bytes is refused.
        if (!c.draining && c.headEnd == 0 && c.bytes.size() > limits_.maxHead) {
            refuse(c, 431, "the request's head is over " + std::to_string(limits_.maxHead) + " bytes");
        } else if (!c.draining && c.headEnd) {
            decide(c);
            // decide() leaves an accepted event stream neither done nor draining. Marking it done
            // drops the pending entry without closing the socket, which the stream now holds.
            if (!c.done && !c.draining && c.head.method == "GET" && c.head.path == "/events") {
                c.done = true;
                return true;
            }
        }
    }
    // The first deadline sends an answer and starts the draining, whose own deadline then closes
    // the socket.
    if (!c.done && now >= c.deadline) {
        if (c.draining) {
            closeClient(c.fd);
            c.done = true;
        } else {
            refuse(c, 408, "the request did not arrive within " +
                               std::to_string(limits_.requestTime.count() / 1000) + " s");
        }
    }
    return false;
}

HttpFront::Stream HttpFront::openStream(int fd) {
    Stream stream;
    stream.fd = fd;
    stream.feed = openEvents_();
    // The response head is the first output, so the feed is not asked until it has been sent.
    stream.out = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n"
                 "Connection: close\r\n\r\n";
    return stream;
}

// A page sends nothing on its stream: what it sends is thrown away, and an
// end or an error closes the stream.
void HttpFront::noticeHangUp(Stream &s) {
    char discard[512];
    const ssize_t n = ::recv(s.fd, discard, sizeof discard, 0);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) s.feed = nullptr;
}

// Takes every waiting connection; false when accepting fails for want of
// descriptors or memory, and the caller waits a little before trying again
// (the connection stays queued; retrying at once would spin).
bool HttpFront::acceptAll(std::vector<Pending> &pending) {
    for (;;) {
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED) return true;
            if (!acceptFailing_) std::fprintf(stderr, "adcplot: web server: cannot take a connection: %s; trying again in 0.1 s\n",
                         std::strerror(errno));
            acceptFailing_ = true;
            return false;
        }
        acceptFailing_ = false;
        // Counts pending requests, jobs and streams alike. This socket was not counted yet, so it
        // is closed directly and not through closeClient().
        if (clients_ >= limits_.maxClients) {
            const std::string busy = plainResponse(
                503, "too many connections (at most " + std::to_string(limits_.maxClients) +
                         "); close a page or a download and try again");
            [[maybe_unused]] const ssize_t n = ::send(fd, busy.data(), busy.size(), MSG_NOSIGNAL);
            ::shutdown(fd, SHUT_WR);
            ::close(fd);
            continue;
        }
        ++clients_;
        Pending connection;
        connection.fd = fd;
        connection.deadline = Clock::now() + limits_.requestTime;
        pending.push_back(std::move(connection));
    }
}

// Takes what has arrived; false when the client is gone.
bool HttpFront::readRequest(Pending &c) {
    char buffer[4096];
    // One read per pass; poll reports again while more is waiting, so one busy client cannot keep
    // the loop to itself.
    const ssize_t n = ::recv(c.fd, buffer, sizeof buffer, 0);
    if (n < 0) return errno == EAGAIN || errno == EINTR;
    if (n == 0) return false;
    if (c.draining) return true;  // thrown away: the answer is out
    c.bytes.append(buffer, static_cast<size_t>(n));
    if (c.headEnd == 0) {
        const size_t end = c.bytes.find("\r\n\r\n");
        if (end != std::string::npos && end + 4 <= limits_.maxHead) c.headEnd = end + 4;
    }
    return true;
}

// The head is here: refuse the request, or wait for its body and hand it to
// a worker (an event stream is taken by the caller).
void HttpFront::decide(Pending &c) {
    // Called again as more of the body arrives; the checks run on the first call.
    if (c.head.method.empty()) {
        if (!parseRequestHead(std::string_view(c.bytes).substr(0, c.headEnd - 4), c.head)) {
            return refuse(c, 400, "not an HTTP request");
        }
        if (const std::string why = rule_->refusal(c.head); !why.empty()) return refuse(c, 403, why);
        if (c.head.chunked) return refuse(c, 411, "a request body needs Content-Length");
        // Refused on the stated length, before the body is waited for, which also bounds the sum
        // below.
        if (c.head.contentLength > limits_.maxBody) {
            return refuse(c, 413, "a request body is at most " + std::to_string(limits_.maxBody) + " bytes");
        }
    }
    if (c.head.method == "GET" && c.head.path == "/events") return;
    // Not all here yet, so the entry stays pending: a head of 120 bytes with a length of 30 waits
    // for 150.
    if (c.bytes.size() < c.headEnd + c.head.contentLength) return;
    {
        const std::lock_guard lock(mutex_);
        // The socket goes with the job; from here the worker closes it, and `done` only removes
        // the entry.
        jobs_.push_back({c.fd, std::move(c.bytes)});
    }
    ready_.notify_one();
    c.done = true;
}

void HttpFront::refuse(Pending &c, int status, const std::string &why) {
    const std::string answer = plainResponse(status, why);
    [[maybe_unused]] const ssize_t n = ::send(c.fd, answer.data(), answer.size(), MSG_NOSIGNAL);
    // What the client still sends is read and dropped for a moment, so that
    // closing does not reset the connection before it has read the answer.
    ::shutdown(c.fd, SHUT_WR);
    c.draining = true;
    c.bytes.clear();
    // Replaces the request deadline, so a client that keeps sending is cut off after a second.
    c.deadline = Clock::now() + kDrainTime;
}

void HttpFront::feedStreams(std::vector<Stream> &streams) {
    const auto now = Clock::now();
    for (Stream &s : streams) {
        if (!s.feed) continue;
        if (s.out.empty() && !s.feed(s.out)) {
            s.feed = nullptr;
            continue;
        }
        while (!s.out.empty()) {
            const ssize_t n = ::send(s.fd, s.out.data(), s.out.size(), MSG_NOSIGNAL);
            if (n <= 0) {
                if (n < 0 && errno != EAGAIN && errno != EINTR) s.feed = nullptr;
                break;
            }
            s.out.erase(0, static_cast<size_t>(n));
        }
        // What a stream could not send waits in `out`; its feed is not asked
        // for more until it has gone, so a slow page catches up later from
        // where it was, and one that takes nothing for long is dropped.
        if (s.out.empty()) {
            s.stalled = false;
        } else if (!s.stalled) {
            // The clock starts when output is first left over and is reset only by an empty
            // buffer, so partial progress does not count.
            s.stalled = true;
            s.stalledSince = now;
        } else if (now - s.stalledSince >= limits_.streamStall) {
            s.feed = nullptr;
        }
    }
}

void HttpFront::work() {
    for (;;) {
        Job job;
        {
            std::unique_lock lock(mutex_);
            // The predicate covers wake-ups without cause and jobs queued while no worker was
            // waiting.
            ready_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
            if (jobs_.empty()) return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        BufferedStream stream(job.fd, std::move(job.bytes));
        router_.answer(stream);
        ::shutdown(job.fd, SHUT_WR);
        closeClient(job.fd);
    }
}

}  // namespace adcplot
