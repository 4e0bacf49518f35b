// adcplot: plots and logs the readings of a board, or of the simulated
// board, from its serial port, a TCP serial bridge or a capture.
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "control_client.h"
#include "csv.h"
#include "live.h"
#include "parser.h"
#include "server.h"
#include "source.h"

namespace {

using namespace adcplot;
using Clock = std::chrono::steady_clock;

// Counted from the loss or from the last failed attempt, so a source that stays away is tried
// about twice a second.
constexpr auto kRetryPeriod = std::chrono::milliseconds(500);
// The longest wait without input: publishing, the CSV tick and reconnecting all depend on the loop
// coming round. It goes into tv_nsec, so it must stay below 1000.
constexpr int kPollMs = 100;
constexpr const char *kDefaultHttp = "127.0.0.1:8080";

// Written by the signal handler and read by the reader's loop; volatile sig_atomic_t is a type a
// handler may write.
volatile std::sig_atomic_t g_stop = 0;

extern "C" void onStop(int) { g_stop = 1; }

// Without http the run ends with its input file; without control the web server is given a null
// client.
struct Options {
    Source source;
    std::string csv;
    double vref = kDefaultVref;
    std::optional<HostPort> http;
    bool httpPublic = false;
    std::optional<HostPort> control;
};

// Gives the exit code when the program is to stop here (0 after help or version, 2 for a bad
// option), or nullopt to go on with `out` filled in.
std::optional<int> parseOptions(int argc, char **argv, Options &out) {
    CLI::App app{"Plots and logs the AIN0/AIN1 report lines of a board or of boardsim.\n"
                 "Readings are counts 0..4095; volts = counts x vref / 4095 (4095 counts at the\n"
                 "3.3 V reference by default, as boardsim maps them).",
                 "adcplot"};
    app.set_version_flag("--version", "adcplot " ADCPLOT_VERSION);
    std::string serial, tcp, file, http, control;
    auto *sources = app.add_option_group("source", "where the lines come from (one of)");
    sources->add_option("--serial", serial, "serial device, e.g. /dev/ttyACM0 (8N1 raw)");
    sources->add_option("--tcp", tcp, "HOST:PORT of a raw TCP serial bridge, e.g. boardsim --serial tcp:PORT");
    sources->add_option("--file", file, "a capture to read (- for stdin)");
    // Exactly one source is given, so the chain below can tell which by the string that is not
    // empty. An empty value, as in --tcp "", falls through to the file branch and is then refused
    // as an empty path.
    sources->require_option(1);
    app.add_option("--baud", out.source.baud, "serial speed; also paces the times of a burst")
        ->capture_default_str();
    app.add_option("--csv", out.csv, "log every frame to this CSV file");
    app.add_option("--vref", out.vref, "volts at 4095 counts, the converter's reference")->capture_default_str();
    // The value may be left out. The string is then empty, just as when the option is missing, so
    // app.count() has to tell the two apart.
    app.add_option("--http", http, "serve the live plot on [HOST:]PORT (default 127.0.0.1:8080)")
        ->expected(0, 1);
    app.add_flag("--http-public", out.httpPublic, "allow --http on an address other machines reach");
    app.add_option("--control", control, "HOST:PORT of boardsim's control port: sliders on the page");
    try {
        app.parse(argc, argv);
        if (!serial.empty()) {
            out.source.kind = Source::Kind::Serial;
            out.source.path = serial;
        } else if (!tcp.empty()) {
            out.source.kind = Source::Kind::Tcp;
            out.source.peer = parseHostPort(tcp);
        } else {
            out.source.kind = Source::Kind::File;
            out.source.path = file;
        }
        if (out.source.path.empty() && out.source.kind != Source::Kind::Tcp) {
            throw std::invalid_argument("empty path");
        }
        if (!isSupportedBaud(out.source.baud)) {
            throw std::invalid_argument("--baud " + std::to_string(out.source.baud) + ": not a serial speed");
        }
        // Written as !(x > 0) so that NaN, which fails every such comparison, is refused too;
        // isfinite stops infinity.
        if (!(out.vref > 0) || !std::isfinite(out.vref)) throw std::invalid_argument("--vref: must be above 0");
        if (app.count("--http")) {
            out.http = parseHostPort(http.empty() ? kDefaultHttp : http, "127.0.0.1");
            if (!out.httpPublic && !isLoopbackHost(out.http->host)) {
                throw std::invalid_argument("--http " + out.http->host +
                                            ": not a loopback address; add --http-public to serve "
                                            "other machines");
            }
        }
        if (!control.empty()) out.control = parseHostPort(control);
    } catch (const CLI::CallForHelp &) {
        // In CLI11 the help and version requests are ParseErrors too, so they must be caught first
        // or they would end with code 2.
        std::fputs(app.help().c_str(), stdout);
        return 0;
    } catch (const CLI::CallForVersion &) {
        std::printf("adcplot %s\n", ADCPLOT_VERSION);
        return 0;
    } catch (const CLI::ParseError &error) {
        std::fprintf(stderr, "adcplot: %s\n", error.what());
        return 2;
    } catch (const std::invalid_argument &error) {
        std::fprintf(stderr, "adcplot: %s\n", error.what());
        return 2;
    }
    return std::nullopt;
}

// Wall-clock time, read once at start. Frame times count on from it by the steady clock or by byte
// position, so setting the clock during a run does not make them jump.
double epochNow() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

// Reads the source until a signal (or the end of a file), hands every frame
// to the ring and the CSV log, and reconnects a lost serial device or peer.
class Reader {
public:
    // A byte takes ten bit times on an 8N1 line (start, eight data, stop): at 115200 baud 10 /
    // 115200 s, about 87 us. The parser's sink holds `this`, so the reader must stay where it was
    // built.
    Reader(const Options &options, Live &live, CsvLog &csv)
        : options_(options), live_(live), csv_(csv), start_(Clock::now()),
          byteSeconds_(10.0 / options.source.baud),
          parser_([this](const Frame &frame) { pending_.push_back(frame); }) {
        status_.source = options.source.describe();
    }

    // Takes over `fd` and closes it unless it is stdin. `waitMask` must leave the stop signals
    // unblocked, since the wait is where they get through.
    void run(int fd, const sigset_t &waitMask) {
        fd_ = fd;
        struct stat info {};
        // Asks the open descriptor, not the path, so a regular file redirected to stdin is a
        // capture as well.
        capture_ = options_.source.kind == Source::Kind::File && fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
        connected(false);
        while (!g_stop) {
            if (fd_ < 0 && !ended_ && Clock::now() >= retryAt_) reconnect();
            pollfd p{fd_, POLLIN, 0};
            const timespec wait{0, kPollMs * 1000000L};
            // ppoll swaps the signal mask and waits in one step: a signal that comes after the
            // g_stop test stays pending and interrupts the wait instead of being slept through.
            // With no descriptor open it is a plain sleep until the next round.
            const int ready = ppoll(&p, fd_ >= 0 ? 1 : 0, &wait, &waitMask);
            if (ready > 0) readSome();
            publish();
            csv_.tick();
            reportCsvFailure();
            // With a page to serve, the loop goes on after the end of a file so the plot stays up
            // until a signal.
            if (ended_ && !options_.http) break;
        }
        if (fd_ >= 0 && fd_ != STDIN_FILENO) ::close(fd_);
        // The order matters: finish() gives out the last frame, take() logs it before the CSV
        // closes, and the failure check comes after close() because closing may be what fails. If
        // the file had already ended, the parser holds nothing and this second finish() adds
        // nothing.
        parser_.finish();
        take(lineEnd_);
        csv_.close();
        reportCsvFailure();
        publish(true);
    }

    const ParserCounts &counts() const { return parser_.counts(); }
    bool ended() const { return ended_; }

private:
    // A CSV log that cannot be written is said at once, with the reason, on
    // stderr and on the page; the plot goes on.
    void reportCsvFailure() {
        // status_.problem doubles as the mark that the failure was reported, so it is said once
        // per run.
        if (!csv_.failed() || !status_.problem.empty()) return;
        status_.problem = "CSV log " + options_.csv + ": write failed: " + csv_.failure() + "; frames are no longer logged";
        std::fprintf(stderr, "adcplot: %s\n", status_.problem.c_str());
        publish(true);
    }

    double seconds() const { return std::chrono::duration<double>(Clock::now() - start_).count(); }

    void connected(bool again) {
        status_.connected = true;
        if (options_.source.reconnects()) parser_.restart();  // the first line is partial
        if (again) std::fprintf(stderr, "adcplot: %s: connected again\n", status_.source.c_str());
    }

    // restart() puts the frame in progress into pending_, so take() must follow it; the frame gets
    // the time of the last whole line before the loss.
    void lost(const std::string &why) {
        ::close(fd_);
        fd_ = -1;
        status_.connected = false;
        parser_.restart();
        take(lineEnd_);
        retryAt_ = Clock::now() + kRetryPeriod;
        std::fprintf(stderr, "adcplot: %s: %s; retrying every %.1f s\n", status_.source.c_str(),
                     why.c_str(), std::chrono::duration<double>(kRetryPeriod).count());
    }

    // A failed attempt prints nothing: lost() has already said that retries go on, and a message
    // each half second would flood stderr.
    void reconnect() {
        std::string error;
        fd_ = openSource(options_.source, error);
        if (fd_ >= 0) connected(true);
        else retryAt_ = Clock::now() + kRetryPeriod;
    }

    void readSome() {
        char buffer[1 << 16];
        const ssize_t n = ::read(fd_, buffer, sizeof buffer);
        if (n > 0) return feed(std::string_view(buffer, static_cast<size_t>(n)));
        // Nothing to read after all; the descriptor stays open and the loop waits again.
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
        if (options_.source.reconnects()) {
            const bool serial = options_.source.kind == Source::Kind::Serial;
            return lost(n < 0 ? std::strerror(errno) : serial ? "device gone" : "closed by the peer");
        }
        if (n < 0) std::fprintf(stderr, "adcplot: %s: %s\n", status_.source.c_str(), std::strerror(errno));
        if (fd_ != STDIN_FILENO) ::close(fd_);
        fd_ = -1;
        // A read error ends a file just as its end does. ended_ keeps run() from opening it again.
        ended_ = status_.ended = true;
        status_.connected = false;
        parser_.finish();
        take(lineEnd_);
    }

    // A frame's time is when its last byte arrived. From a serial device or
    // TCP bridge the bytes of one read came in at line speed, so a frame that
    // ended k bytes before the end of the read arrived k byte times before it
    // returned (never before the previous frame). A pipe's bytes come at no
    // known speed: each frame is placed when its read returned. A capture (a
    // regular file) has no arrival times: its bytes are placed at line speed
    // from the start. The parser gives a frame out when the line after its
    // last one begins (or the input ends): its time is that last line's.
    void feed(std::string_view bytes) {
        // Taken once, after the read returned, so it is the arrival time of the read's last byte;
        // the lines before it are reckoned back from here.
        const double now = seconds();
        const double byteSeconds = options_.source.kind == Source::Kind::File ? 0 : byteSeconds_;
        size_t at = 0;
        while (at < bytes.size()) {
            const size_t newline = bytes.find('\n', at);
            const size_t end = newline == std::string_view::npos ? bytes.size() : newline + 1;
            parser_.feed(bytes.substr(at, end - at));
            at = end;
            // Runs before lineEnd_ moves on, since a frame released by this line ended with the
            // previous one. Example at 115200 baud: a 24-byte read holds two 12-byte lines, so the
            // first ends 12 byte times, about 1.04 ms, before `now` and the second at `now`.
            take(lineEnd_);
            // A piece without its line feed waits in the parser, and lineEnd_ stays at the last
            // whole line.
            if (newline == std::string_view::npos) break;
            lineEnd_ = capture_ ? static_cast<double>(fileBytes_ + at) * byteSeconds_
                                : now - static_cast<double>(bytes.size() - at) * byteSeconds;
        }
        // Added after the loop because `at` counts from the start of this read; the sum of both is
        // the offset in the capture.
        fileBytes_ += bytes.size();
    }

    void take(double when) {
        for (const Frame &frame : pending_) {
            // Reckoning back can land before the previous frame: after one at 2.0000 s, a frame
            // reckoned at 1.9995 s is given 2.0000 s, so times do not run backwards.
            last_ = std::max(last_, when);
            const size_t channels = parser_.channels().size();
            live_.ring.push(last_, frame, channels);
            csv_.write(parser_.channels(), live_.startEpoch + last_, last_, frame, live_.vref);
        }
        pending_.clear();
    }

    // Copies the status to the web server's side at most every 200 ms unless forced. The rate is
    // renewed once a second or more has passed, over the real span: 250 frames in 1.25 s give 200.
    void publish(bool force = false) {
        const auto now = Clock::now();
        if (!force && now - published_ < std::chrono::milliseconds(200)) return;
        const double elapsed = std::chrono::duration<double>(now - rateSince_).count();
        if (elapsed >= 1.0) {
            status_.fps = static_cast<double>(parser_.counts().frames - rateFrames_) / elapsed;
            rateFrames_ = parser_.counts().frames;
            rateSince_ = now;
        }
        status_.counts = parser_.counts();
        status_.channels = parser_.channels();
        live_.setStatus(status_);
        published_ = now;
    }

    const Options &options_;
    Live &live_;
    CsvLog &csv_;
    const Clock::time_point start_;
    const double byteSeconds_;
    Parser parser_;
    // Filled by the parser's sink during feed(), restart() or finish(), and emptied by take(),
    // which knows the time the parser does not.
    std::vector<Frame> pending_;
    // The reader's own copy, changed without a lock; other threads see what publish() hands to
    // Live.
    Status status_;
    int fd_ = -1;
    bool ended_ = false;
    Clock::time_point retryAt_{};
    Clock::time_point published_{};
    Clock::time_point rateSince_ = Clock::now();
    uint64_t rateFrames_ = 0;
    // Time of the latest frame given out, in seconds from the start.
    double last_ = 0;
    double lineEnd_ = 0;  // when the latest line's line feed arrived
    uint64_t fileBytes_ = 0;
    bool capture_ = false;
};

int run(int argc, char **argv) {
    Options options;
    if (auto code = parseOptions(argc, argv, options)) return *code;

    // SIGINT and SIGTERM reach the reader only while it waits, so every
    // other thread runs undisturbed and the reader ends its loop cleanly.
    sigset_t stopSignals, waitMask;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // Must come before any thread is started, because a new thread inherits the mask. The mask
    // from before the block is kept for the reader's wait.
    pthread_sigmask(SIG_BLOCK, &stopSignals, &waitMask);
    struct sigaction action {};
    action.sa_handler = onStop;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    // Writing to a connection the other end has closed then fails with EPIPE instead of ending the
    // process.
    std::signal(SIGPIPE, SIG_IGN);

    std::string error;
    const int fd = openSource(options.source, error);
    if (fd < 0) {
        std::fprintf(stderr, "adcplot: %s\n", error.c_str());
        return 2;
    }
    CsvLog csv;
    if (!options.csv.empty() && !csv.open(options.csv)) {
        std::fprintf(stderr, "adcplot: %s: cannot open for writing: %s\n", options.csv.c_str(),
                     std::strerror(errno));
        return 2;
    }

    // live, control, web and reader are destroyed in reverse order, so the server goes before the
    // data and the client it was given pointers or references to. Keep the declarations in this
    // order.
    Live live(options.vref, epochNow());
    std::unique_ptr<ControlClient> control;
    if (options.control) control = std::make_unique<ControlClient>(*options.control);
    std::unique_ptr<WebServer> web;
    if (options.http) {
        web = std::make_unique<WebServer>(live, control.get());
        std::string why;
        const int port = web->bind(options.http->host, options.http->port, why);
        if (port < 0) {
            std::fprintf(stderr, "adcplot: --http %s:%u: cannot listen there: %s\n", options.http->host.c_str(),
                         options.http->port, why.c_str());
            return 2;
        }
        web->start();
        const bool v6 = options.http->host.find(':') != std::string::npos;
        std::fprintf(stderr, "adcplot: plot on http://%s%s%s:%d/\n", v6 ? "[" : "",
                     options.http->host.c_str(), v6 ? "]" : "", port);
    }
    std::fprintf(stderr, "adcplot: reading %s\n", options.source.describe().c_str());

    Reader reader(options, live, csv);
    reader.run(fd, waitMask);

    if (web) web->stop();
    const ParserCounts &counts = reader.counts();
    std::fprintf(stderr, "adcplot: %s: %s%llu frames (%llu incomplete) from %llu lines; %llu garbled, %llu partial\n",
                 options.source.describe().c_str(), reader.ended() ? "end of input: " : "",
                 static_cast<unsigned long long>(counts.frames), static_cast<unsigned long long>(counts.incomplete),
                 static_cast<unsigned long long>(counts.lines), static_cast<unsigned long long>(counts.garbled),
                 static_cast<unsigned long long>(counts.partial));
    if (csv.failed()) return 1;
    // An input that ended without one frame is an error; a run stopped by a signal before any
    // frame came is not.
    if (reader.ended() && counts.frames == 0) {
        std::fprintf(stderr, "adcplot: %s: no readable line\n", options.source.describe().c_str());
        return 1;
    }
    return 0;
}

}  // namespace

// Catches what run() lets through, such as a failed allocation, and turns it into a message and
// code 1.
int main(int argc, char **argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception &error) {
        std::fprintf(stderr, "adcplot: %s\n", error.what());
        return 1;
    }
}
