// The web page and its data: the page and its scripts (embedded at build
// time), a live stream of frames as Server-Sent Events, columns of min/max
// for any window, the frames of a window as CSV, and the simulator's
// control port.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "control_client.h"
#include "live.h"

namespace httplib {
class Server;
}

namespace adcplot {

class WebServer {
public:
    // `reachable`: served beyond this machine (--http-public), where the
    // page's commands may not name a file on it.
    WebServer(Live &live, ControlClient *control, bool reachable);
    ~WebServer();
    WebServer(const WebServer &) = delete;
    WebServer &operator=(const WebServer &) = delete;

    // Binds (port 0: any free one); returns the port, or -1.
    int bind(const std::string &host, uint16_t port);
    void start();
    void stop();

private:
    void routes();

    Live &live_;
    ControlClient *control_;
    bool reachable_;
    std::unique_ptr<httplib::Server> http_;
    std::thread thread_;
};

}  // namespace adcplot
