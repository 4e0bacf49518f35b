// The simulator's control port, seen from adcplot: one command line out,
// one answer line back.
#pragma once

#include <mutex>
#include <string>

#include "source.h"

namespace adcplot {

class ControlClient {
public:
    explicit ControlClient(HostPort peer) : peer_(std::move(peer)) {}
    ControlClient(const ControlClient &) = delete;
    ControlClient &operator=(const ControlClient &) = delete;
    ~ControlClient();

    // Sends one command and returns the answer without its line end, or
    // "error: ..." when the port cannot be reached or does not answer.
    // Connects on first use and again after a failure.
    std::string send(const std::string &command);

    const HostPort &peer() const { return peer_; }

private:
    void drop();

    HostPort peer_;
    std::mutex mutex_;
    int fd_ = -1;
    std::string pending_;  // bytes after the last answer
};

}  // namespace adcplot
