/*
 * Serves text commands over TCP on a thread of its own and hands those that need the board to it
 * as posted tasks. Session::round() polls the sockets, splits the input into lines and runs them
 * through ControlPort::command(), which yields either an answer or work for the board. That work
 * leaves its text in Shared and writes to a pipe to wake the thread, which matches the reply to
 * the waiting client. A client has one board command pending at a time, so its answers keep the
 * order of its lines.
 */
#include "host/control.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include "board/board.h"
#include "host/http_request.h"
#include "host/tcp_listener.h"

namespace boardsim {

namespace {

constexpr size_t kMaxLine = 1024;
constexpr int kPollMs = 100;
// A client's answers waiting to be sent: past this, its further lines wait
// (and so does reading them), so a client that does not read costs little.
constexpr size_t kOutputHold = 4096;
constexpr size_t kReadChunk = 4096;
// The kernel's send buffer for a client (it doubles this).
constexpr int kSocketBuffer = 16 * 1024;
const char *const kEnded = "error: the run has ended";

double now() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

std::string secondsText(Picos picos) {
    char text[40];
    std::snprintf(text, sizeof text, "%.6fs", toSeconds(picos));
    return text;
}

std::string trim(std::string_view text) {
    const size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) return {};
    return std::string(text.substr(first, text.find_last_not_of(" \t\r") - first + 1));
}

void say(const std::string &line) { std::fprintf(stderr, "boardsim: control port: %s\n", line.c_str()); }

ControlPort::Action answerNow(std::string answer) { return {std::move(answer), {}}; }

// The commands, one function each; `argument` is trimmed.
using Command = ControlPort::Action (*)(const std::string &name, const std::string &argument);

ControlPort::Action timeCommand(const std::string &, const std::string &argument) {
    if (!argument.empty()) return answerNow("error: time takes nothing after it");
    return {{}, [](Board &board) { return "time " + secondsText(board.clock().now()); }};
}

ControlPort::Action ainCommand(const std::string &name, const std::string &argument) {
    const unsigned channel = name == "ain0" ? 0 : 1;
    if (argument.empty()) {
        // The query: "ok ain0 sine:1Hz:1V:3V 2.1234V", the source's text and its level now.
        return {{}, [=](const Board &board) {
                    const auto [spec, volts] = board.analogSourceNow(channel);
                    char level[40];
                    std::snprintf(level, sizeof level, "%.4fV", volts);
                    return "ok " + name + " " + spec + " " + level;
                }};
    }
    // The closure has to own the parsed source, but a unique_ptr can be neither copied into it nor
    // moved out of its const call. Behind a shared_ptr both work. The source is moved out when the
    // task runs, so the task is good for one run.
    auto source = std::make_shared<std::unique_ptr<AnalogSource>>();
    try {
        // A level, a count or a wave: a client names no file.
        *source = parseAnalogSource(argument, FileSources::Refused);
    } catch (const AnalogError &error) {
        return answerNow("error: " + name + ": " + error.what());
    }
    return {{}, [=](Board &board) {
                const Picos at = board.clock().now();
                board.replaceAnalog(channel, std::move(*source), argument);
                return "ok " + name + " " + argument + " at " + secondsText(at);
            }};
}

// One row a command: its name and what it does.
struct CommandRow {
    const char *name;
    Command run;
};

const CommandRow kCommands[] = {
    {"ain0", ainCommand},
    {"ain1", ainCommand},
    {"time", timeCommand},
};

// Kept by hand: a new row in kCommands needs its name here too.
const char *const kUsage = " (ain0 SOURCE, ain1 SOURCE, ain0, ain1, time)";

// accept() fills this by position, so a change in the order of the fields has to be made there as
// well.
struct Client {
    // Replies find their client by this number and not by fd, which the kernel can hand out again
    // after a close.
    uint64_t id;
    int fd;
    std::string input;         // received, not run yet
    std::string output;        // answers not sent yet
    bool overlong = false;     // the line in progress passed kMaxLine
    uint64_t waiting = 0;      // the board's answer this client waits for; 0: none
    double stalledSince = 0;   // answers waiting and none taken since then; 0: none waiting
    bool closing = false;      // takes no more input: closed once its lines are answered and sent
};

}  // namespace

// State between the port's thread and the code that runs the board. Posted tasks hold it through a
// shared_ptr, so one that runs after the ControlPort is gone still has somewhere to leave its
// reply.
struct ControlPort::Shared {
    struct Reply {
        uint64_t client;
        uint64_t sequence;
        std::string text;
    };
    // Guards replies, ended, board and resets; stopping is atomic and the pipe needs no lock.
    std::mutex mutex;
    std::vector<Reply> replies;
    bool ended = false;
    Board *board = nullptr;  // where commands go
    uint64_t resets = 0;     // times `board` was replaced
    std::atomic<bool> stopping{false};
    int wake[2] = {-1, -1};  // a byte here wakes the port's thread

    Shared() {
        // Non-blocking at both ends: wakeUp() cannot hold up its caller on a full pipe, and the
        // loop in round() that empties it stops when nothing is left.
        if (::pipe2(wake, O_NONBLOCK | O_CLOEXEC) != 0) {
            throw std::runtime_error(std::string("control port: ") + std::strerror(errno));
        }
    }
    ~Shared() {
        ::close(wake[0]);
        ::close(wake[1]);
    }
    Shared(const Shared &) = delete;
    Shared &operator=(const Shared &) = delete;

    void wakeUp() const {
        const char byte = 1;
        (void)!::write(wake[1], &byte, 1);  // a full pipe is a wake-up already
    }
    void reply(Reply answer) {
        {
            const std::lock_guard lock(mutex);
            replies.push_back(std::move(answer));
        }
        wakeUp();
    }
};

ControlPort::Action ControlPort::command(const std::string &line) {
    // Without a blank, space is npos and substr() takes the whole line as the name; "ain0  1.65V"
    // splits into "ain0" and "1.65V".
    const size_t space = line.find_first_of(" \t");
    const std::string name = line.substr(0, space);
    const std::string argument = space == std::string::npos ? "" : trim(line.substr(space));
    const CommandRow *row = std::find_if(std::begin(kCommands), std::end(kCommands),
                                   [&name](const CommandRow &command) { return name == command.name; });
    if (row == std::end(kCommands)) return answerNow("error: unknown command '" + name + "'" + kUsage);
    return row->run(name, argument);
}

ControlPort::ControlPort(Board &board, uint16_t port, const std::string &host)
    : shared_(std::make_shared<Shared>()) {
    shared_->board = &board;
    ListenAddress address;
    address.host = host;
    address.port = port;
    const int listener = listenTcp(address.ip(), port, SOCK_NONBLOCK, 16, port_);
    if (listener == kNoSocket) throw std::runtime_error(std::string("control port: ") + std::strerror(errno));
    if (listener < 0) {
        throw std::runtime_error("control port: cannot listen on " + host + ":" + std::to_string(port) + ": " +
                                 std::strerror(errno));
    }
    thread_ = std::thread([this, listener] { serve(listener); });
}

ControlPort::~ControlPort() {
    // The flag is set before the wake-up, so the check after the poll sees it. The join has to
    // come before the members go, as the thread uses them through `this`.
    shared_->stopping = true;
    shared_->wakeUp();
    if (thread_.joinable()) thread_.join();
}

void ControlPort::retarget(Board &board) {
    {
        const std::lock_guard lock(shared_->mutex);
        // The pointer and the count change under one lock, which run() also holds while it posts,
        // so a command is posted to either the old board or the new one.
        shared_->board = &board;
        ++shared_->resets;
    }
    shared_->wakeUp();
}

void ControlPort::runEnded() {
    {
        const std::lock_guard lock(shared_->mutex);
        shared_->ended = true;
    }
    shared_->wakeUp();
}

namespace {

// One poll round of the port's thread, for the clients and the listener.
class Session {
public:
    Session(std::shared_ptr<ControlPort::Shared> shared, int listener)
        : shared_(std::move(shared)), clients_(listener, "control port") {}
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;
    ~Session() {
        for (const Client &client : list_) ::close(client.fd);
    }

    void round() {
        // Fixed layout: the wake pipe at 0, the listener at 1, client i at i + 2. list_ must
        // therefore keep its order until the events have been handled.
        std::vector<pollfd> fds{{shared_->wake[0], POLLIN, 0}, {clients_.pollFd(), POLLIN, 0}};
        for (const Client &client : list_) {
            // A whole line still waiting to run also stops further reading; the socket buffers
            // then fill and TCP slows the sender.
            const bool reading = !client.closing && client.waiting == 0 && client.output.size() < kOutputHold &&
                                 client.input.find('\n') == std::string::npos;
            fds.push_back({client.fd,
                           static_cast<short>((reading ? POLLIN : 0) | (client.output.empty() ? 0 : POLLOUT)), 0});
        }
        int wait = kPollMs;
        if (clients_.pauseLeftMs() >= 0) wait = std::min(wait, clients_.pauseLeftMs());
        if (::poll(fds.data(), fds.size(), wait) < 0) {
            for (pollfd &p : fds) p.revents = 0;
        }
        if (fds[0].revents & POLLIN) {
            char away[64];
            // Emptied before the replies are collected: a reply queued after that leaves a new
            // byte, so the next poll() returns at once. The other way round its byte could be
            // swallowed and the answer wait out the timeout.
            while (::read(shared_->wake[0], away, sizeof away) > 0) {
            }
        }
        collectReplies();
        for (size_t i = 0; i < list_.size(); ++i) {
            const short events = fds[i + 2].revents;
            if (list_[i].closing && (events & (POLLHUP | POLLERR))) {
                close(list_[i]);  // gone altogether: nobody to answer
            } else if (events & (POLLIN | POLLHUP | POLLERR)) {
                receive(list_[i]);
            }
        }
        // Comes after the loop above, as new clients have no entry in fds.
        if (fds[1].revents & POLLIN) accept();
        const double at = now();
        for (Client &client : list_) {
            if (client.fd < 0) continue;
            runLines(client);
            send(client, at);
        }
        std::erase_if(list_, [](const Client &client) { return client.fd < 0; });
    }

private:
    void collectReplies() {
        std::vector<ControlPort::Shared::Reply> replies;
        uint64_t resets = 0;
        {
            const std::lock_guard lock(shared_->mutex);
            // Replies and the ended flag are taken in one locked step; answers that did arrive are
            // delivered below before the other waiting commands are given up.
            replies.swap(shared_->replies);
            ended_ = shared_->ended;
            resets = shared_->resets;
        }
        for (const ControlPort::Shared::Reply &reply : replies) {
            for (Client &client : list_) {
                // The sequence has to match too: a late reply to a command already answered with
                // an error is dropped, not taken for the answer to the next one.
                if (client.id == reply.client && client.waiting == reply.sequence) {
                    client.output += reply.text + "\n";
                    client.waiting = 0;
                }
            }
        }
        // A board that will run nothing more (the run has ended, or a reset
        // replaced it): what it was asked is answered now.
        const bool reset = resets != resets_;
        resets_ = resets;
        if (!ended_ && !reset) return;
        for (Client &client : list_) {
            if (client.waiting == 0) continue;
            client.output += std::string(ended_ ? kEnded : "error: the board was reset before it ran the command") + "\n";
            client.waiting = 0;
        }
    }

    void accept() {
        for (int fd; (fd = clients_.accept()) >= 0;) {
            if (list_.size() >= ControlPort::kMaxClients) {
                const std::string limit = std::to_string(ControlPort::kMaxClients);
                clients_.refuse(fd, "error: too many control clients (" + limit + " at a time); try again later\n",
                                "refused a client: " + limit + " are connected, the most it takes");
                continue;
            }
            ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSocketBuffer, sizeof kSocketBuffer);
            list_.push_back({++lastId_, fd, {}, {}, false, 0, 0, false});
        }
    }

    void receive(Client &client) {
        char buffer[kReadChunk];
        const ssize_t n = ::recv(client.fd, buffer, sizeof buffer, 0);
        if (n > 0) {
            client.input.append(buffer, static_cast<size_t>(n));
        } else if (n == 0) {
            client.closing = true;  // its lines are still answered (printf 'time\n' | socat ...)
        } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            close(client);
        }
    }

    // Runs the client's complete lines, in order, while its answers can
    // wait for it; a command for the board holds the next one back until
    // it is answered.
    void runLines(Client &client) {
        while (client.waiting == 0 && client.output.size() < kOutputHold) {
            const size_t newline = client.input.find('\n');
            if (newline == std::string::npos) {
                if (client.input.size() > kMaxLine) {
                    // The start of an overlong line is thrown away and remembered as a flag. After
                    // 1500 bytes without a line feed the input is empty, and when "x\n" follows,
                    // that rest gets the one error.
                    client.overlong = true;
                    client.input.clear();
                }
                return;
            }
            // exchange() stands first so the flag is cleared in either case; behind the || it
            // would be skipped when newline is past the limit, and the next line would be refused
            // as well.
            const bool tooLong = std::exchange(client.overlong, false) || newline > kMaxLine;
            const std::string line = trim(std::string_view(client.input).substr(0, newline));
            client.input.erase(0, newline + 1);
            if (tooLong) {
                client.output += "error: line too long\n";
            } else if (isHttpRequestLine(line)) {
                client.output += "error: this is boardsim's control port, which takes command lines, not HTTP\n";
                client.closing = true;
                // The request's headers and body would otherwise be run as command lines.
                client.input.clear();
                say("turned away an HTTP request (a web page?); nothing it sent was run");
            } else if (!line.empty()) {
                run(client, ControlPort::command(line));
            }
        }
    }

    void run(Client &client, ControlPort::Action action) {
        if (!action.onBoard) {
            client.output += action.answer + "\n";
        } else if (ended_) {
            client.output += std::string(kEnded) + "\n";
        } else {
            client.waiting = ++lastSequence_;
            // Held over post() so retarget() cannot swap the board in between. post() must not run
            // the task itself, because reply() takes the same mutex.
            const std::lock_guard lock(shared_->mutex);
            Board &board = *shared_->board;
            // The task carries the client's id and not a reference: list_ may move or drop the
            // client before the task runs.
            board.post([shared = shared_, id = client.id, sequence = client.waiting, &board,
                        work = std::move(action.onBoard)] { shared->reply({id, sequence, work(board)}); });
        }
    }

    // Sends what the client takes now; drops a client that has taken
    // nothing for kStallSeconds while answers waited for it.
    void send(Client &client, double at) {
        bool progress = false;
        while (!client.output.empty()) {
            // MSG_NOSIGNAL turns a write to a closed connection into EPIPE, where SIGPIPE would by
            // default end the process; MSG_DONTWAIT keeps a full buffer from blocking the other
            // clients.
            const ssize_t n = ::send(client.fd, client.output.data(), client.output.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                client.output.erase(0, static_cast<size_t>(n));
                progress = true;
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                break;
            } else {
                close(client);
                return;
            }
        }
        if (client.output.empty()) {
            client.stalledSince = 0;
            // A closing client stays until its pending reply has come and its whole lines have
            // run; text after the last line feed is dropped.
            if (client.closing && client.waiting == 0 && client.input.find('\n') == std::string::npos) close(client);
            return;
        }
        // Any progress restarts the count, so a slow reader stays and one that takes nothing is
        // dropped.
        if (progress || client.stalledSince == 0) client.stalledSince = at;
        if (at - client.stalledSince >= ControlPort::kStallSeconds) {
            say("dropped a client that has read none of its answers for " +
                std::to_string(static_cast<int>(ControlPort::kStallSeconds)) + " s");
            close(client);
        }
    }

    void close(Client &client) {
        if (client.fd >= 0) ::close(client.fd);
        // The entry stays until round() erases it, so loops over list_ and the indices into fds
        // remain valid.
        client.fd = -1;
    }

    std::shared_ptr<ControlPort::Shared> shared_;
    Acceptor clients_;
    std::vector<Client> list_;
    uint64_t lastId_ = 0;
    uint64_t lastSequence_ = 0;
    bool ended_ = false;
    uint64_t resets_ = 0;
};

}  // namespace

void ControlPort::serve(int listener) {
    // Lives on the port's thread: leaving the loop destroys it and closes the clients.
    Session session(shared_, listener);
    while (!shared_->stopping) session.round();
}

}  // namespace boardsim
