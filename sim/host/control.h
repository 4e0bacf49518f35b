// boardsim's control port: a line protocol on 127.0.0.1 (or an address
// given with --control-public) that changes the analog inputs while the
// board runs.
//
//   ain0 SOURCE    AIN0 follows SOURCE from now on (a level, a count or a
//   ain1 SOURCE    wave: 1.65V, 2048, sine:2Hz:0V:3.3V, ...; never a file);
//                  a periodic source starts its period now.
//                  Answer: "ok ain0 SOURCE at 1.234567s".
//   ain0, ain1     Answer: "ok ain0 SOURCE 1.2340V", the input's source as
//                  last given and its level now.
//   time           Answer: "time 1.234567s", the simulated time.
//
// Every line gets one answer line, in order; a bad one gets "error: ..."
// and the run goes on. Up to kMaxClients clients at once; one more is told
// so and turned away. The port's thread never waits for a client or for the
// board: a command for the board is answered when the board has run it (at
// once once the run has ended), and a client that leaves answers unread for
// kStallSeconds is dropped. A client that speaks HTTP (a web page posting
// to the port) is turned away before any of its lines is run.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace boardsim {

class Board;

class ControlPort {
public:
    static constexpr size_t kMaxClients = 16;
    static constexpr double kStallSeconds = 2.0;

    // Listens on host:port (port 0: a free one). Throws std::runtime_error.
    ControlPort(Board &board, uint16_t port, const std::string &host = "127.0.0.1");
    ~ControlPort();
    ControlPort(const ControlPort &) = delete;
    ControlPort &operator=(const ControlPort &) = delete;

    uint16_t port() const { return port_; }

    // The run has ended: the board runs no more commands, so commands for it
    // are answered "error: the run has ended" at once.
    void runEnded();
    // From now on the commands go to `board` (a debugger's reset built it
    // anew); those the old board had not run yet are answered that it was
    // reset.
    void retarget(Board &board);

    // What one command line does: an answer now, or work for the board's
    // thread whose result is the answer.
    struct Action {
        std::string answer;                          // when `onBoard` is empty
        std::function<std::string(Board &)> onBoard;
    };
    // The action for one command line (trimmed, not empty).
    static Action command(const std::string &line);

    // What the port's thread and the commands the board runs share.
    struct Shared;

private:
    void serve(int listener);

    uint16_t port_ = 0;
    std::shared_ptr<Shared> shared_;  // also held by commands the board has not run yet
    std::thread thread_;
};

}  // namespace boardsim
