/*
 * Answers the page's HTTP requests from the shared Live state and, when there is one, the control
 * client. The constructor registers the handlers on the router and gives the front a factory for
 * event feeds, so everything is in place before start(). Each handler reads the ring through calls
 * that lock it briefly, then turns the copies into JSON or CSV text with the helpers at the top.
 * Event feeds and CSV downloads run over many calls and keep their own position as a sequence
 * number between them; both watch live_.stopping, which stop() sets before it stops the front.
 */
#include "server.h"

#include <chrono>
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <string_view>

#include "assets.h"
#include "csv.h"
#include "http.h"

namespace adcplot {

namespace {

constexpr auto kStatusPeriod = std::chrono::seconds(1);
// At 480 frames a second this is 100 seconds of data, so a client that fell further behind gets
// the rest in the following turns.
constexpr size_t kMaxBatch = 48000;    // frames in one event, when a client catches up
constexpr int64_t kMaxColumns = 20000;
constexpr size_t kCsvChunk = 20000;    // frames per piece of a CSV download
constexpr size_t kMaxCommand = 200;
constexpr const char *kJson = "application/json";

// JSON has no NaN or infinity, so those become null. The longest fixed form, the largest double
// with six decimals, needs 309 digits, a point, six decimals and perhaps a sign, which fits the
// buffer; the std::min keeps the append within it for any other format.
void appendNumber(std::string &out, const char *format, double value) {
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    char text[400];  // any finite double, even in fixed notation
    const int n = std::snprintf(text, sizeof text, format, value);
    if (n > 0) out.append(text, std::min(static_cast<size_t>(n), sizeof text - 1));
}

void appendString(std::string &out, std::string_view text) {
    out += '"';
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out += c;
        }
    }
    out += '"';
}

template <typename T, typename Format>
void appendArray(std::string &out, const std::vector<T> &items, Format format) {
    out += '[';
    for (size_t i = 0; i < items.size(); ++i) {
        if (i) out += ',';
        format(out, items[i]);
    }
    out += ']';
}

// The Status copy, ring.next() and ring.latestSeconds() are read one after another, not under a
// common lock, so a frame that arrives in between can make "next" slightly newer than "frames".
std::string statusJson(const Live &live, bool control) {
    const Status s = live.status();
    std::string out = "{\"source\":";
    appendString(out, s.source);
    out += ",\"connected\":";
    out += s.connected ? "true" : "false";
    out += ",\"ended\":";
    out += s.ended ? "true" : "false";
    out += ",\"fps\":";
    appendNumber(out, "%.1f", s.fps);
    out += ",\"frames\":" + std::to_string(s.counts.frames);
    out += ",\"lines\":" + std::to_string(s.counts.lines);
    out += ",\"garbled\":" + std::to_string(s.counts.garbled);
    out += ",\"partial\":" + std::to_string(s.counts.partial);
    out += ",\"incomplete\":" + std::to_string(s.counts.incomplete);
    out += ",\"next\":" + std::to_string(live.ring.next());
    out += ",\"latest\":";
    appendNumber(out, "%.6f", live.ring.latestSeconds());
    out += ",\"channels\":";
    appendArray(out, s.channels, [](std::string &o, const std::string &name) { appendString(o, name); });
    out += ",\"vref\":";
    appendNumber(out, "%.9g", live.vref);
    out += ",\"start\":";
    appendNumber(out, "%.3f", live.startEpoch);
    out += ",\"control\":";
    out += control ? "true" : "false";
    out += ",\"problem\":";
    appendString(out, s.problem);
    out += '}';
    return out;
}

// {"first":SEQ,"t":[seconds...],"v":[[channel 0...],...]}
std::string sliceJson(const Slice &slice) {
    std::string out = "{\"first\":" + std::to_string(slice.first) + ",\"t\":";
    appendArray(out, slice.seconds, [](std::string &o, double t) { appendNumber(o, "%.6f", t); });
    out += ",\"v\":[";
    for (size_t c = 0; c < slice.channels; ++c) {
        if (c) out += ',';
        // A channel without a value in a frame holds NaN there, which comes out as null and keeps
        // all the arrays the same length as "t".
        appendArray(out, slice.values[c], [](std::string &o, float v) { appendNumber(o, "%.7g", v); });
    }
    out += "]}";
    return out;
}

// Columns as parallel arrays: k, n (frames), t (first frame's seconds), and
// per channel min, max, mf (min first: 1/0), sum and cnt.
std::string columnsJson(const std::vector<Column> &columns, size_t channels, uint64_t next) {
    std::string out = "{\"next\":" + std::to_string(next) + ",\"k\":";
    appendArray(out, columns, [](std::string &o, const Column &c) { o += std::to_string(c.k); });
    out += ",\"n\":";
    appendArray(out, columns, [](std::string &o, const Column &c) { o += std::to_string(c.frames); });
    out += ",\"t\":";
    appendArray(out, columns, [](std::string &o, const Column &c) { appendNumber(o, "%.6f", c.firstSeconds); });
    out += ",\"ch\":[";
    for (size_t ch = 0; ch < channels; ++ch) {
        if (ch) out += ',';
        // Writes one named array for the current channel, with one entry per column, by picking
        // c.channel[ch] out of each column and handing it to the given formatter. The index must
        // stay below kMaxChannels.
        const auto field = [&](const char *name, auto format) {
            out += '"';
            out += name;
            out += "\":";
            appendArray(out, columns, [&](std::string &o, const Column &c) { format(o, c.channel[ch]); });
        };
        out += '{';
        // With no values in the column, min is still its initial 0, which would look like a
        // reading; NAN turns it into null. "sum" and "cnt" stay 0 in that case.
        field("min", [](std::string &o, const Column::Channel &c) { appendNumber(o, "%.7g", c.count ? c.min : NAN); });
        out += ',';
        field("max", [](std::string &o, const Column::Channel &c) { appendNumber(o, "%.7g", c.count ? c.max : NAN); });
        out += ',';
        field("mf", [](std::string &o, const Column::Channel &c) { o += c.minFirst ? '1' : '0'; });
        out += ',';
        field("sum", [](std::string &o, const Column::Channel &c) { appendNumber(o, "%.10g", c.sum); });
        out += ',';
        field("cnt", [](std::string &o, const Column::Channel &c) { o += std::to_string(c.count); });
        out += '}';
    }
    out += "]}";
    return out;
}

// Reads a query parameter as a finite number and returns false when it is absent, empty, followed
// by other text ("5s") or nan/inf. The value may have been overwritten even when the result is
// false, so callers look at it only after a true.
bool readNumber(const httplib::Request &request, const char *name, double &value) {
    if (!request.has_param(name)) return false;
    const std::string text = request.get_param_value(name);
    char *end = nullptr;
    value = std::strtod(text.c_str(), &end);
    return end != text.c_str() && *end == '\0' && std::isfinite(value);
}

void badRequest(httplib::Response &response, const std::string &why) {
    response.status = 400;
    response.set_content(why + "\n", "text/plain");
}

void noControl(httplib::Response &response) {
    response.status = 404;
    response.set_content("error: no control port (start adcplot with --control)\n", "text/plain");
}

// Whether a command names a file source (csv:FILE), in any case.
bool namesFile(std::string command) {
    std::transform(command.begin(), command.end(), command.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    // Looks through the whole line, not just its start, so "ain0 CSV:x" matches as well. The
    // parameter is a copy, and the caller's command keeps its case.
    return command.find("csv:") != std::string::npos;
}

// The control port's answer to `ain0` ("ok ain0 SPEC 1.2340V") as
// {"source":"SPEC","volts":1.234}, or {"error":ANSWER}.
void appendInput(std::string &out, const std::string &input, const std::string &answer) {
    const std::string prefix = "ok " + input + " ";
    const size_t last = answer.rfind(' ');
    double volts = NAN;
    // For input ain0 and the answer "ok ain0 sine:1Hz:0V:3V 1.2340V", the prefix is 8 characters
    // long and the last space is at 22, so the source is characters 8 to 21 and the level is
    // "1.2340". A last space before the prefix's end means that the source is missing. The prefix
    // test comes first, so back() is not reached for an empty answer.
    if (answer.rfind(prefix, 0) == 0 && last >= prefix.size() && answer.back() == 'V') {
        const std::string level = answer.substr(last + 1, answer.size() - last - 2);
        char *end = nullptr;
        volts = std::strtod(level.c_str(), &end);
        // strtod() gives 0 for an empty string and leaves end at its terminator, so a bare "V" has
        // to be refused by the empty() test.
        if (level.empty() || *end != '\0') volts = NAN;
    }
    if (!std::isfinite(volts)) {
        out += "{\"error\":";
        appendString(out, answer);
        out += '}';
        return;
    }
    out += "{\"source\":";
    appendString(out, std::string_view(answer).substr(prefix.size(), last - prefix.size()));
    out += ",\"volts\":";
    appendNumber(out, "%.4f", volts);
    out += '}';
}

}  // namespace

// The control pointer may be null, which turns the control routes into 404 answers; live and
// control are not owned and must outlive the server. router_ is declared before front_, so it
// exists when the front takes its reference and is destroyed after the front.
WebServer::WebServer(Live &live, ControlClient *control)
    : live_(live), control_(control), router_(std::make_unique<Router>()),
      front_(std::make_unique<HttpFront>(*router_, [this] { return openEvents(); })) {
    routeAssets();
    routeStatus();
    routeColumns();
    routeFramesCsv();
    routeControl();
}

WebServer::~WebServer() { stop(); }

int WebServer::bind(const std::string &host, uint16_t port, std::string &error) {
    return front_->bind(host, port, error);
}

void WebServer::start() { front_->start(); }

// The flag goes first so that event feeds and CSV downloads end at their next call, while the
// front is being stopped. The destructor calls this too, so after an explicit stop() it runs a
// second time.
void WebServer::stop() {
    live_.stopping = true;
    front_->stop();
}

// The page, its script and style, and uPlot, as compiled in.
void WebServer::routeAssets() {
    for (size_t i = 0; i < kAssetCount; ++i) {
        const Asset &asset = kAssets[i];
        // The captured reference is bound to the kAssets entry itself, not to the loop's variable,
        // so it stays valid after the loop ends.
        router_->Get(asset.path, [&asset](const httplib::Request &, httplib::Response &response) {
            response.set_content(reinterpret_cast<const char *>(asset.data), asset.size, asset.type);
        });
    }
    router_->Get("/favicon.ico", [](const httplib::Request &, httplib::Response &response) {
        // 204 means "no content": browsers ask for this path on their own, and this answers them
        // without an icon.
        response.status = 204;
    });
}

void WebServer::routeStatus() {
    router_->Get("/api/status", [this](const httplib::Request &, httplib::Response &response) {
        response.set_content(statusJson(live_, control_ != nullptr), kJson);
    });
}

// The live stream (/events): a status event at once and every second, and
// the new frames at every turn of the front's loop, from the moment of
// connecting.
EventFeed WebServer::openEvents() {
    struct Cursor {
        uint64_t next;
        std::chrono::steady_clock::time_point status{};
    };
    // Starts at the next frame to come, so a new client gets no backlog; older data is available
    // from /api/columns. The cursor is shared, so copies of the returned feed continue from one
    // position. Its status time starts at the clock's epoch, which makes the first call send a
    // status.
    auto cursor = std::make_shared<Cursor>(Cursor{live_.ring.next()});
    return [this, cursor](std::string &out) {
        if (live_.stopping) return false;
        const auto now = std::chrono::steady_clock::now();
        if (now - cursor->status >= kStatusPeriod) {
            // The blank line ends a Server-Sent Event. Status events carry a name, while frame
            // events below have none and reach the page as plain messages.
            out += "event: status\ndata: " + statusJson(live_, control_ != nullptr) + "\n\n";
            cursor->status = now;
        }
        const Slice slice = live_.ring.since(cursor->next, kMaxBatch);
        if (slice.size()) {
            out += "data: " + sliceJson(slice) + "\n\n";
            // Goes on from what was really delivered. If the client asked for 1000 but the oldest
            // frame held is 1500, slice.first is 1500, and the gap shows in "first"; adding the
            // size to the old cursor would send frames twice.
            cursor->next = slice.first + slice.size();
        }
        return true;
    };
}

// /api/columns?dt=SECONDS&k0=K&k1=K: columns k0..k1 of width dt.
void WebServer::routeColumns() {
    router_->Get("/api/columns", [this](const httplib::Request &request, httplib::Response &response) {
        double dt = 0, k0 = 0, k1 = 0;
        if (!readNumber(request, "dt", dt) || !readNumber(request, "k0", k0) ||
            !readNumber(request, "k1", k1) || dt <= 0 || k1 < k0 || k1 - k0 > kMaxColumns) {
            return badRequest(response, "expected dt>0, k0<=k1 and at most 20000 columns");
        }
        uint64_t next = 0;
        const auto columns = live_.ring.columns(dt, static_cast<int64_t>(k0), static_cast<int64_t>(k1), next);
        // "next" was taken under the same lock as the columns, so a client can add streamed frames
        // from that number on without counting any twice. channels() is read later: a channel that
        // appeared in between has count 0 in every column and is written as nulls.
        response.set_content(columnsJson(columns, live_.ring.channels(), next), kJson);
    });
}

// /api/frames.csv?from=SECONDS&to=SECONDS: every frame in the range, in
// pieces, under a file name without colons (adcplot-20261224T151250Z.csv).
void WebServer::routeFramesCsv() {
    router_->Get("/api/frames.csv", [this](const httplib::Request &request, httplib::Response &response) {
        double from = 0, to = 0;
        if (!readNumber(request, "from", from) || !readNumber(request, "to", to) || to < from) {
            return badRequest(response, "expected from<=to, seconds since start");
        }
        // Fixes the end of the download now, so frames that keep arriving do not prolong it.
        const auto frames = live_.ring.range(from, to);
        const uint64_t first = frames.first, last = frames.second;
        // The names are copied once, because the header and all later rows must agree on the
        // columns.
        const std::vector<std::string> channels = live_.status().channels;
        response.set_header("Content-Disposition",
                            "attachment; filename=\"adcplot-" + fileTime(live_.startEpoch + from) + ".csv\"");
        auto cursor = std::make_shared<uint64_t>(first);
        bool header = true;
        response.set_chunked_content_provider(
            "text/csv", [this, cursor, last, channels, header](size_t, httplib::DataSink &sink) mutable {
                std::string out = header ? csvHeader(channels) : std::string();
                header = false;
                // Each call takes the next piece and holds the ring's lock only while since()
                // copies it, so a slow download does not hold up the reader thread. A full ring of
                // 1,728,000 frames takes 87 pieces.
                const Slice slice = live_.ring.since(*cursor, std::min<uint64_t>(kCsvChunk, last - *cursor));
                double values[kMaxChannels];
                // A channel found after the download began has no column in the header and is left
                // out of the rows.
                const size_t shown = std::min(slice.channels, channels.size());
                for (size_t i = 0; i < slice.size(); ++i) {
                    for (size_t c = 0; c < shown; ++c) values[c] = slice.values[c][i];
                    appendCsvRow(out, live_.startEpoch + slice.seconds[i], slice.seconds[i], values, shown,
                                 live_.vref);
                }
                *cursor = slice.first + slice.size();
                if (!out.empty() && !sink.write(out.data(), out.size())) return false;
                // An empty range still sends the header and then ends here, because the cursor
                // already equals last. The test for an empty slice ends the download when the ring
                // has nothing more to give, which would otherwise repeat without progress.
                if (*cursor >= last || slice.size() == 0 || live_.stopping) sink.done();
                return true;
            });
    });
}

// The inputs' sources and levels (/api/inputs), and one command line to the
// control port (POST /api/control), its answer back.
void WebServer::routeControl() {
    router_->Get("/api/inputs", [this](const httplib::Request &, httplib::Response &response) {
        if (!control_) return noControl(response);
        std::string out = "{";
        for (const char *input : {"ain0", "ain1"}) {
            // More than the opening brace means that an input was already written, so a comma is
            // due.
            if (out.size() > 1) out += ',';
            appendString(out, input);
            out += ':';
            // The bare input name is the query. The inputs are asked in turn, and a failed answer
            // becomes an "error" entry for that input without spoiling the other.
            appendInput(out, input, control_->send(input));
        }
        out += '}';
        response.set_header("Cache-Control", "no-store");
        response.set_content(out, kJson);
    });
    router_->Post("/api/control", [this](const httplib::Request &request, httplib::Response &response) {
        if (!control_) return noControl(response);
        std::string command = request.body;
        while (!command.empty() && (command.back() == '\n' || command.back() == '\r')) command.pop_back();
        // Only line ends at the very end were removed, so one in the middle fails this test and a
        // request carries a single command. Bytes from 0x80 up fail too, whether char is signed or
        // not.
        const bool printable = std::all_of(command.begin(), command.end(),
                                           [](char c) { return c >= ' ' && c <= '~'; });
        if (command.empty() || command.size() > kMaxCommand || !printable) {
            return badRequest(response, "error: one line of printable text, at most 200 characters");
        }
        // A csv: source is a file the simulator would read: a choice for the
        // command line of whoever starts it, never for a page.
        if (namesFile(command)) {
            response.status = 403;
            return response.set_content("error: the page sets levels, counts and waves; a csv: source is "
                                        "given on boardsim's command line\n",
                                        "text/plain");
        }
        response.set_content(control_->send(command) + "\n", "text/plain");
    });
}

}  // namespace adcplot
