// The web page and its data: the page and its scripts (embedded at build
// time), a live stream of frames as Server-Sent Events, columns of min/max
// for any window, the frames of a window as CSV, and the simulator's
// control port (its inputs' sources, and commands that set levels, counts
// and waves). The connections themselves are the front's (http.h).
#pragma once

#include <memory>
#include <string>

#include "control_client.h"
#include "http.h"
#include "live.h"

namespace adcplot {

class WebServer {
public:
    WebServer(Live &live, ControlClient *control);
    ~WebServer();
    WebServer(const WebServer &) = delete;
    WebServer &operator=(const WebServer &) = delete;

    // Binds (port 0: any free one); returns the port, or -1 with `error`.
    int bind(const std::string &host, uint16_t port, std::string &error);
    void start();
    void stop();

private:
    void routeAssets();
    void routeStatus();
    void routeColumns();
    void routeFramesCsv();
    void routeControl();
    EventFeed openEvents();

    Live &live_;
    ControlClient *control_;
    std::unique_ptr<Router> router_;
    std::unique_ptr<HttpFront> front_;
};

}  // namespace adcplot
