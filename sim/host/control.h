// boardsim's control port: a line protocol on 127.0.0.1 that changes the
// analog inputs while the board runs.
//
//   ain0 SOURCE    AIN0 follows SOURCE from now on (any --ain0 source:
//   ain1 SOURCE    1.65V, 2048, sine:2Hz:0V:3.3V, ...); a periodic source
//                  starts its period now. Answer: "ok ain0 SOURCE at 1.234567s".
//   ain0, ain1     Answer: "ok ain0 SOURCE 1.2340V", the input's source as
//                  last given and its level now.
//   time           Answer: "time 1.234567s", the simulated time.
//
// Every line gets one answer line; a bad one gets "error: ..." and the run
// goes on. Several clients may be connected at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace boardsim {

class Board;

class ControlPort {
public:
    // Listens on 127.0.0.1:port (0: a free port). Throws std::runtime_error.
    ControlPort(Board &board, uint16_t port);
    ~ControlPort();
    ControlPort(const ControlPort &) = delete;
    ControlPort &operator=(const ControlPort &) = delete;

    uint16_t port() const { return port_; }
    // From now on the commands go to `board` (a debugger's reset built it
    // anew); those posted before run on the board they were posted to.
    void retarget(Board &board);

    // The answer to one command line (trimmed, not empty), without its line feed.
    std::string answer(const std::string &line);

private:
    void serve();
    // Runs `task` on the board's thread and waits for it; false when the
    // board does not get to it (the run has ended).
    bool onBoard(const std::function<void(Board &)> &task);

    std::mutex boardMutex_;  // guards board_ against a retarget while posting
    Board *board_;
    int listener_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

}  // namespace boardsim
