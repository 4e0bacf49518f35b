#include "host/control.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <memory>
#include <stdexcept>
#include <vector>

#include "board/board.h"
#include "host/tcp_listener.h"

namespace boardsim {

namespace {

constexpr size_t kMaxLine = 1024;
constexpr int kPollMs = 100;
constexpr auto kBoardWait = std::chrono::seconds(2);

std::string secondsText(Picos picos) {
    char text[40];
    std::snprintf(text, sizeof text, "%.6fs", toSeconds(picos));
    return text;
}

std::string trim(const std::string &text) {
    const size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

struct Client {
    int fd;
    std::string input;
    bool overlong = false;  // the line in progress passed kMaxLine
};

void sendAll(int fd, const std::string &text) {
    for (size_t sent = 0; sent < text.size();) {
        const ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return;  // the client is gone; its read side will notice
        sent += static_cast<size_t>(n);
    }
}

}  // namespace

ControlPort::ControlPort(Board &board, uint16_t port) : board_(&board) {
    listener_ = listenTcp(htonl(INADDR_LOOPBACK), port, 0, 4, port_);
    if (listener_ == kNoSocket) throw std::runtime_error(std::string("control port: ") + std::strerror(errno));
    if (listener_ < 0) {
        throw std::runtime_error("control port tcp:" + std::to_string(port) + ": " + std::strerror(errno));
    }
    thread_ = std::thread([this] { serve(); });
}

ControlPort::~ControlPort() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
}

void ControlPort::retarget(Board &board) {
    const std::lock_guard lock(boardMutex_);
    board_ = &board;
}

bool ControlPort::onBoard(const std::function<void(Board &)> &task) {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    {
        const std::lock_guard lock(boardMutex_);
        Board *board = board_;
        board->post([task, done, board] {
            task(*board);
            done->set_value();
        });
    }
    return finished.wait_for(kBoardWait) == std::future_status::ready;
}

std::string ControlPort::answer(const std::string &line) {
    const size_t space = line.find_first_of(" \t");
    const std::string command = line.substr(0, space);
    const std::string argument = space == std::string::npos ? "" : trim(line.substr(space));
    const char *usage = " (ain0 SOURCE, ain1 SOURCE, ain0, ain1, time)";
    // What the board's thread writes lives on if the wait gives up.
    auto at = std::make_shared<Picos>(0);
    if (command == "time") {
        if (!argument.empty()) return "error: time takes nothing after it";
        if (!onBoard([at](Board &board) { *at = board.clock().now(); })) return "error: the run has ended";
        return "time " + secondsText(*at);
    }
    if (command == "ain0" || command == "ain1") {
        const unsigned channel = command == "ain0" ? 0 : 1;
        if (argument.empty()) {
            // The query: "ok ain0 sine:1Hz:1V:3V 2.1234V", the source's text and its level now.
            auto input = std::make_shared<std::pair<std::string, double>>();
            if (!onBoard([input, channel](Board &board) { *input = board.analogSourceNow(channel); })) {
                return "error: the run has ended";
            }
            char level[40];
            std::snprintf(level, sizeof level, "%.4fV", input->second);
            return "ok " + command + " " + input->first + " " + level;
        }
        auto source = std::make_shared<std::unique_ptr<AnalogSource>>();
        try {
            *source = parseAnalogSource(argument);
        } catch (const AnalogError &error) {
            return "error: " + command + ": " + error.what();
        }
        if (!onBoard([at, source, channel, argument](Board &board) {
                *at = board.clock().now();
                board.replaceAnalog(channel, std::move(*source), argument);
            })) {
            return "error: the run has ended";
        }
        return "ok " + command + " " + argument + " at " + secondsText(*at);
    }
    return "error: unknown command '" + command + "'" + usage;
}

void ControlPort::serve() {
    std::vector<Client> clients;
    while (!stopping_) {
        std::vector<pollfd> fds{{listener_, POLLIN, 0}};
        std::transform(clients.begin(), clients.end(), std::back_inserter(fds),
                       [](const Client &client) { return pollfd{client.fd, POLLIN, 0}; });
        if (::poll(fds.data(), fds.size(), kPollMs) <= 0) continue;
        if (fds[0].revents & POLLIN) {
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) clients.push_back({fd, {}});
        }
        for (size_t i = 1; i < fds.size(); ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            Client &client = clients[i - 1];
            char buffer[512];
            const ssize_t n = ::recv(client.fd, buffer, sizeof buffer, 0);
            if (n <= 0) {
                ::close(client.fd);
                client.fd = -1;
                continue;
            }
            for (const char c : std::string_view(buffer, static_cast<size_t>(n))) {
                if (c == '\n') {
                    const std::string line = trim(client.input);
                    if (client.overlong) sendAll(client.fd, "error: line too long\n");
                    else if (!line.empty()) sendAll(client.fd, answer(line) + "\n");
                    client.input.clear();
                    client.overlong = false;
                } else if (client.input.size() < kMaxLine) {
                    client.input.push_back(c);
                } else {
                    client.overlong = true;
                }
            }
        }
        std::erase_if(clients, [](const Client &client) { return client.fd < 0; });
    }
    for (const Client &client : clients) ::close(client.fd);
}

}  // namespace boardsim
