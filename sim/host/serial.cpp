#include "host/serial.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>

#include "host/http_request.h"
#include "host/tcp_listener.h"

namespace boardsim {

namespace {

// How often the end of a run looks whether the client has read everything.
constexpr double kDrainStep = 0.005;
constexpr unsigned kDrainChecks = 4;
// The kernel's send buffer for a TCP client (it doubles this): small, so
// that a slow client's backlog, and so how late its lines are, stays
// bounded; the board holds once it and the port's own buffer are full.
constexpr int kSocketBuffer = 8 * 1024;
// How often a waiting port looks again when the system cannot wake it up
// (a pty with nobody on it polls as hung up at once).
constexpr double kRecheckSeconds = 0.02;

int millis(double seconds) {
    return static_cast<int>(std::clamp(seconds * 1000.0, 0.0, static_cast<double>(INT_MAX)));
}

void sleepFor(double seconds) {
    if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

// A file descriptor closed with its owner.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    ~Fd() { reset(); }
    int get() const { return fd_; }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

std::string reason(int error) { return std::strerror(error); }

void say(const std::string &line) { std::fprintf(stderr, "boardsim: %s\n", line.c_str()); }

// stdout or a file: blocking writes, nothing dropped.
class StreamPort final : public SerialPort {
public:
    StreamPort(int fd, bool owned, std::string where)
        : SerialPort(std::move(where)), fd_(owned ? fd : -1), raw_(fd) {
        buffersAll_ = true;
    }

    bool service(double seconds) override {
        writeAll();
        sleepFor(seconds);
        return true;
    }

protected:
    bool attached() const override { return true; }
    bool bounded() const override { return false; }

private:
    void writeAll() {
        size_t done = 0;
        while (done < out_.size() && !failedOnce_) {
            const ssize_t n = ::write(raw_, out_.data() + done, out_.size() - done);
            if (n > 0) {
                done += static_cast<size_t>(n);
                counts_.written += static_cast<uint64_t>(n);
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else if (n < 0 && errno == EAGAIN) {
                pollfd p{raw_, POLLOUT, 0};  // inherited in non-blocking mode
                ::poll(&p, 1, -1);
            } else {
                fail("write failed", n < 0 ? errno : EIO);
            }
        }
        out_.clear();
    }

    Fd fd_;    // set when the port opened the file
    int raw_;  // the descriptor written
};

// One client at a time on a non-blocking descriptor: what a pty and a TCP
// port have in common.
class ClientPort : public SerialPort {
public:
    ClientPort(std::string where, bool socket) : SerialPort(std::move(where)), socket_(socket) {}

    bool interactive() const override { return true; }

    bool waitForClient(const std::function<bool()> &stopRequested) override {
        if (!attached()) {
            say("UART0: waiting for a client on " + where_ + "; the board holds at reset until one attaches");
        }
        while (!attached()) {
            if (stopRequested()) return false;
            service(0.1);
        }
        return true;
    }

protected:
    bool bounded() const override { return true; }

    void attach() {
        ++counts_.clients;
        clientAttached();
        say("UART0: client attached");
    }
    // What was buffered for the client that left is lost with it.
    void detach(const std::string &why = "UART0: client left") {
        counts_.unattached += out_.size();
        out_.clear();
        clientLeft();
        say(why);
    }
    // Writes what the descriptor takes now; false when the client is gone.
    bool writeSome(int fd) {
        while (!out_.empty()) {
            // A socket must not raise SIGPIPE when the client has gone.
            const ssize_t n = socket_ ? ::send(fd, out_.data(), out_.size(), MSG_NOSIGNAL)
                                      : ::write(fd, out_.data(), out_.size());
            if (n > 0) {
                counts_.written += static_cast<uint64_t>(n);
                out_.erase(out_.begin(), out_.begin() + n);
                lastProgress_ = now();
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else {
                return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
            }
        }
        return true;
    }

private:
    bool socket_;
};

// A pseudo-terminal. Its master reads as hung up while no program has the
// slave open, which is how a client's coming and going is seen.
class PtyPort final : public ClientPort {
public:
    PtyPort(int master, std::string slave, std::string link)
        : ClientPort(slave, false), master_(master), slave_(std::move(slave)), link_(std::move(link)) {}

    ~PtyPort() override {
        if (link_.empty()) return;
        char target[PATH_MAX];
        const ssize_t n = ::readlink(link_.c_str(), target, sizeof target - 1);
        if (n > 0 && std::string(target, static_cast<size_t>(n)) == slave_) ::unlink(link_.c_str());
    }

    bool service(double seconds) override {
        pollfd p{master_.get(),
                 static_cast<short>((readyToReceive() ? POLLIN : 0) | (out_.empty() ? 0 : POLLOUT)), 0};
        if (::poll(&p, 1, attached_ ? millis(seconds) : 0) < 0) p.revents = 0;
        if (p.revents & POLLIN) receiveFrom(master_.get());
        const bool present = !(p.revents & POLLHUP);
        if (present && !attached_) {
            attached_ = true;
            attach();
        } else if (!present && attached_) {
            attached_ = false;
            detach();
            dropStaleInput();
        }
        if (attached_ && !writeSome(master_.get())) {
            attached_ = false;
            detach();
            dropStaleInput();
        }
        offerReceived();
        if (!attached_) sleepFor(std::min(seconds, kRecheckSeconds));
        return readyForMore();
    }

protected:
    bool attached() const override { return attached_; }

    // Closing the master hangs the terminal up, which throws away what its
    // client has not read yet: give the client time to read it, as long as
    // it goes on reading.
    void drain(double seconds) override {
        if (!attached_) return;
        Fd slave(::open(slave_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
        // What the master wrote reaches the terminal's input queue a little
        // later: only a queue found empty a few times running is read.
        const double until = now() + seconds;
        unsigned empty = 0;
        int lastUnread = INT_MAX;
        double progress = now();
        while (slave.get() >= 0 && empty < kDrainChecks && now() < until && now() - progress < kStallSeconds) {
            const size_t before = out_.size();
            if (!writeSome(master_.get())) break;
            int unread = 0;
            if (::ioctl(slave.get(), FIONREAD, &unread) != 0) break;
            if (out_.size() < before || unread < lastUnread) progress = now();
            lastUnread = unread;
            empty = out_.empty() && unread == 0 ? empty + 1 : 0;
            sleepFor(kDrainStep);
        }
    }

private:
    // Bytes the last client left unread stay in the terminal's input
    // queue; the next client must not get them.
    void dropStaleInput() {
        Fd slave(::open(slave_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
        if (slave.get() >= 0) ::tcflush(slave.get(), TCIFLUSH);
    }

    Fd master_;
    std::string slave_;
    std::string link_;
    bool attached_ = false;
};

std::unique_ptr<SerialPort> openPty(const std::string &link) {
    Fd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (master.get() < 0) throw SerialError("cannot open a pseudo-terminal: " + reason(errno));
    char name[128];
    if (::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0 ||
        ::ptsname_r(master.get(), name, sizeof name) != 0) {
        throw SerialError("cannot set up a pseudo-terminal: " + reason(errno));
    }
    // Raw before anything is written: no echo of the board's own output, no
    // CR added before LF. The settings stay with the terminal when the slave
    // is closed again.
    {
        Fd slave(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
        termios mode{};
        if (slave.get() < 0 || ::tcgetattr(slave.get(), &mode) != 0) {
            throw SerialError(std::string(name) + ": " + reason(errno));
        }
        ::cfmakeraw(&mode);
        if (::tcsetattr(slave.get(), TCSANOW, &mode) != 0) {
            throw SerialError(std::string(name) + ": cannot set raw mode: " + reason(errno));
        }
    }
    ::fcntl(master.get(), F_SETFL, ::fcntl(master.get(), F_GETFL) | O_NONBLOCK);
    if (!link.empty()) {
        // Replace a link left by an earlier run, never a file.
        struct stat st {};
        if (::lstat(link.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) {
            throw SerialError(link + ": exists and is not a symbolic link");
        }
        const std::string temporary = link + ".boardsim-" + std::to_string(::getpid());
        ::unlink(temporary.c_str());
        if (::symlink(name, temporary.c_str()) != 0 || ::rename(temporary.c_str(), link.c_str()) != 0) {
            const int error = errno;
            ::unlink(temporary.c_str());
            throw SerialError(link + ": cannot make the link: " + reason(error));
        }
    }
    say(std::string("UART0 on ") + name);
    return std::make_unique<PtyPort>(master.release(), name, link);
}

// A TCP port. A second client while one is attached is accepted and reset
// at once, so it sees its connection refused rather than hang; the first
// keeps the line. A client that has just left is let go before the next
// one is looked at, so a client that reconnects at once is taken.
//
// Any web page can make the browser send a request to a local port, its
// body of the page's choosing. So a client's first bytes are held while
// they could still be the start of an HTTP request line: one that is gets
// nothing it sent delivered and is closed; the first byte that shows it is
// not one releases them all, and from then on every byte goes straight on.
// Bytes held when the client leaves were typed: they are delivered.
class TcpPort final : public ClientPort {
public:
    TcpPort(int listener, std::string where) : ClientPort(std::move(where), true), clients_(listener, "UART0") {}

    bool service(double seconds) override {
        const bool client = client_.get() >= 0;
        pollfd fds[2] = {{client_.get(), 0, 0}, {clients_.pollFd(), POLLIN, 0}};
        if (client) {
            fds[0].events = static_cast<short>(POLLRDHUP | (readyToReceive() ? POLLIN : 0) |
                                               (out_.empty() ? 0 : POLLOUT));
        }
        int wait = millis(seconds);
        if (clients_.pauseLeftMs() >= 0) wait = std::min(wait, clients_.pauseLeftMs());
        if (::poll(fds, 2, wait) < 0) fds[0].revents = fds[1].revents = 0;
        if (client && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) && !receiveFrom(client_.get())) leave();
        if (!refusal_.empty()) turnAway();
        if (client_.get() >= 0 && !writeSome(client_.get())) leave();
        if (fds[1].revents & POLLIN) acceptClients();
        offerReceived();
        return readyForMore();
    }

protected:
    bool attached() const override { return client_.get() >= 0; }

    void received(std::string_view bytes) override {
        if (!screening_) {
            deliver(bytes);
            return;
        }
        held_.append(bytes);
        switch (requestLineStart(held_)) {
            case RequestLineStart::No:
                screening_ = false;
                deliver(std::exchange(held_, {}));
                return;
            case RequestLineStart::Yes:
                refusal_ = "turned away an HTTP request (a web page?); nothing it sent reached UART0";
                return;
            case RequestLineStart::Maybe:
                if (held_.size() > kRequestLineLimit) {
                    refusal_ = "turned away a client whose first " + std::to_string(held_.size()) +
                               " bytes are the start of an HTTP request line (a web page?); nothing it sent "
                               "reached UART0";
                }
                return;
        }
    }

    // The client gets what is buffered while it takes it; then the write
    // side is shut (the system goes on delivering what it holds), and
    // whatever the client sent is read away, so that closing does not reset
    // the connection and throw the rest of the stream away.
    void drain(double seconds) override {
        if (client_.get() < 0) return;
        const double until = now() + seconds;
        double progress = now();
        while (!out_.empty() && now() < until && now() - progress < kStallSeconds) {
            pollfd p{client_.get(), POLLOUT, 0};
            ::poll(&p, 1, millis(std::min(until - now(), kDrainStep * 10)));
            const size_t before = out_.size();
            if (!writeSome(client_.get())) break;
            if (out_.size() < before) progress = now();
        }
        ::shutdown(client_.get(), SHUT_WR);
        char away[512];
        while (::recv(client_.get(), away, sizeof away, MSG_DONTWAIT) > 0) {
        }
    }

private:
    void acceptClients() {
        for (int fd; (fd = clients_.accept()) >= 0;) {
            // A client that has gone (its end shut or reset) gives the line up now.
            if (client_.get() >= 0 && gone(client_.get())) leave();
            if (client_.get() < 0) {
                // A small send buffer keeps a slow client's backlog, and so
                // how late its bytes are, bounded.
                ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSocketBuffer, sizeof kSocketBuffer);
                client_.reset(fd);
                screening_ = true;
                attach();
                continue;
            }
            clients_.refuse(fd, "", "refused a second client (one at a time)");
        }
    }

    static bool gone(int fd) {
        pollfd p{fd, POLLRDHUP, 0};
        return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
    }

    void leave() {
        client_.reset();
        // A start of a line it typed and then left: the board gets it.
        if (screening_) deliver(std::exchange(held_, {}));
        detach();
    }

    // A web page: closed, with nothing it sent delivered.
    void turnAway() {
        client_.reset();
        held_.clear();
        detach("UART0: " + std::exchange(refusal_, {}));
    }

    Acceptor clients_;
    Fd client_;
    bool screening_ = false;  // the client's first bytes may still be an HTTP request line
    std::string held_;        // those bytes, held back from the board meanwhile
    std::string refusal_;     // why the client is to be turned away; empty: it is not
};

std::unique_ptr<SerialPort> openTcp(const SerialTarget &target) {
    ListenAddress address;
    address.host = target.host;
    address.port = target.port;
    uint16_t bound = 0;
    const int listener = listenTcp(address.ip(), address.port, SOCK_NONBLOCK, 4, bound);
    if (listener == kNoSocket) throw SerialError("cannot open a socket: " + reason(errno));
    if (listener < 0) {
        throw SerialError("cannot listen on " + address.host + ":" + std::to_string(address.port) + ": " +
                          reason(errno));
    }
    const std::string where = address.host + ":" + std::to_string(bound);
    say("UART0 on " + where);
    return std::make_unique<TcpPort>(listener, where);
}

}  // namespace

SerialTarget parseSerialTarget(std::string_view text) {
    SerialTarget target;
    const auto bad = [&] {
        return std::invalid_argument("bad serial port '" + std::string(text) +
                                     "' (use stdio, pty, tcp:PORT, tcp:HOST:PORT or file:PATH)");
    };
    if (text == "stdio") return target;
    if (text == "pty") {
        target.kind = SerialTarget::Kind::Pty;
    } else if (text.substr(0, 5) == "file:") {
        target.kind = SerialTarget::Kind::File;
        target.path = text.substr(5);
        if (target.path.empty()) throw bad();
    } else if (text.substr(0, 4) == "tcp:") {
        const ListenAddress address = parseListenAddress(text.substr(4));
        target.kind = SerialTarget::Kind::Tcp;
        target.host = address.host;
        target.port = address.port;
    } else {
        throw bad();
    }
    return target;
}

std::unique_ptr<SerialPort> SerialPort::open(const SerialTarget &target, const std::string &link) {
    switch (target.kind) {
        case SerialTarget::Kind::Stdio: {
            auto port = std::make_unique<StreamPort>(STDOUT_FILENO, false, "stdout");
            // A closed stdout is a failed write, not a descriptor another
            // file may take over later.
            if (::fcntl(STDOUT_FILENO, F_GETFL) < 0) port->fail("not open", errno);
            return port;
        }
        case SerialTarget::Kind::File: {
            const int fd = ::open(target.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
            if (fd < 0) throw SerialError(target.path + ": cannot open for writing: " + reason(errno));
            return std::make_unique<StreamPort>(fd, true, target.path);
        }
        case SerialTarget::Kind::Pty: return openPty(link);
        case SerialTarget::Kind::Tcp: return openTcp(target);
    }
    return nullptr;
}

void SerialPort::sendOther(uint8_t byte) {
    if (failedOnce_) return;
    const bool lineStart = std::exchange(atLineStart_, byte == '\n');
    if (!attached()) {
        ++counts_.unattached;
        return;
    }
    if (!bounded()) {
        out_.push_back(static_cast<char>(byte));
        if (out_.size() >= kStreamChunk) service(0);
        return;
    }
    // Whether a line goes to the client is settled where it starts: a line
    // it has been given the start of is completed, one that starts while
    // it is stalled is dropped whole.
    if (lineStart) {
        dropLine_ = dropping_;
        cutLine_ = false;
    }
    if (!dropLine_ && out_.size() >= kClientLimit) {
        dropLine_ = true;  // a line that does not end: only such a line is cut
        cutLine_ = true;
    }
    if (!dropLine_) {
        out_.push_back(static_cast<char>(byte));
    } else if (cutLine_) {
        ++counts_.cut;
    } else {
        ++counts_.dropped;
        if (byte == '\n') ++counts_.droppedLines;
    }
}

void SerialPort::clientAttached() {
    lastProgress_ = now();
    dropping_ = false;
    dropLine_ = false;
    heldSince_.reset();
}

void SerialPort::clientLeft() {
    if (heldSince_) counts_.heldSeconds += now() - *heldSince_;
    heldSince_.reset();
    dropping_ = false;
    dropLine_ = false;
}

bool SerialPort::readyForMore() {
    if (!attached()) return true;
    const double at = now();
    if (dropping_) {
        if (out_.empty()) {
            dropping_ = false;
            say("UART0: the client reads again; it gets every line from the next one on");
        }
        return true;
    }
    if (out_.size() < kClientBuffer) {
        if (heldSince_) counts_.heldSeconds += at - *heldSince_;
        heldSince_.reset();
        return true;
    }
    if (!heldSince_) {
        heldSince_ = at;
        ++counts_.holds;
    }
    if (at - std::max(*heldSince_, lastProgress_) < kStallSeconds) return false;
    counts_.heldSeconds += at - *heldSince_;
    heldSince_.reset();
    dropping_ = true;
    ++counts_.stalls;
    char line[160];
    std::snprintf(line, sizeof line,
                  "UART0: the client has taken nothing for %.0f s; whole lines are dropped for it until it "
                  "has read what it was sent",
                  kStallSeconds);
    say(line);
    return true;
}

double SerialPort::now() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

void SerialPort::finish(double seconds) {
    service(0);
    if (!bounded()) return;
    drain(seconds);
    counts_.cut += out_.size();
    out_.clear();
}

bool SerialPort::waitForClient(const std::function<bool()> &) { return true; }

void SerialPort::fail(const std::string &what, int error) {
    if (failedOnce_) return;
    failedOnce_ = true;
    buffersAll_ = false;
    out_.clear();
    error_ = "boardsim: serial output " + where_ + ": " + what + ": " + reason(error);
    if (failed_) failed_();
}

bool SerialPort::receiveFrom(int fd) {
    if (!readyToReceive()) return true;
    char buffer[512];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            received(std::string_view(buffer, static_cast<size_t>(n)));
            return true;
        }
        if (n < 0 && errno == EINTR) continue;
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
}

void SerialPort::deliver(std::string_view bytes) {
    in_.erase(0, inTaken_);
    inTaken_ = 0;
    in_.append(bytes);
}

void SerialPort::offerReceived() {
    while (inTaken_ < in_.size()) {
        if (receiver_ && !receiver_(static_cast<uint8_t>(in_[inTaken_]))) return;
        if (receiver_) ++counts_.received;
        ++inTaken_;
    }
}

}  // namespace boardsim
