/*
 * Holds one TCP connection and runs one command at a time over it: a line goes out, then bytes are
 * gathered until a line end comes back. The mutex covers the whole exchange, so answers pair with
 * commands by order alone. A failed exchange closes the socket, and the next command opens a new
 * one.
 */
#include "control_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace adcplot {

namespace {

constexpr int kAnswerTimeoutMs = 2000;

}  // namespace

ControlClient::~ControlClient() { drop(); }

void ControlClient::drop() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    // Half an answer from the old connection must not be joined to the first answer of the next
    // one.
    pending_.clear();
}

std::string ControlClient::send(const std::string &command) {
    const std::lock_guard lock(mutex_);
    // "error: control port HOST:PORT: " and why.
    std::string failure = "error: control port " + peer_.host;
    failure += ":" + std::to_string(peer_.port) + ": ";
    if (fd_ < 0) {
        Source source;
        source.kind = Source::Kind::Tcp;
        source.peer = peer_;
        std::string error;
        fd_ = openSource(source, error);
        if (fd_ < 0) return "error: control port " + error;
    }
    const std::string line = command + "\n";
    for (size_t sent = 0; sent < line.size();) {
        const ssize_t n = ::send(fd_, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EAGAIN) {
            pollfd p{fd_, POLLOUT, 0};
            ::poll(&p, 1, kAnswerTimeoutMs);
            continue;
        }
        if (n <= 0) {
            // The reason is read before drop(), whose close may change errno.
            failure += std::strerror(errno);
            drop();
            return failure;
        }
        sent += static_cast<size_t>(n);
    }
    // One deadline for the whole answer, so bytes that trickle in do not extend the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kAnswerTimeoutMs);
    for (;;) {
        if (const size_t end = pending_.find('\n'); end != std::string::npos) {
            std::string answer = pending_.substr(0, end);
            pending_.erase(0, end + 1);
            if (!answer.empty() && answer.back() == '\r') answer.pop_back();
            return answer;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{fd_, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            // A late answer would be taken for the next command's, so the connection goes too.
            drop();
            return failure + "no answer";
        }
        char buffer[512];
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n <= 0 && !(n < 0 && errno == EAGAIN)) {
            drop();
            return failure + "closed";
        }
        if (n > 0) pending_.append(buffer, static_cast<size_t>(n));
    }
}

}  // namespace adcplot
