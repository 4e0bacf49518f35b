// Report lines to frames.
//
// A line holds one or more `label:value` or `label: value` pairs, separated
// by commas, tabs or spaces; the board's own lines are `AIN0: 1234` and
// `AIN1: 1234`, ended by CR LF. Values are decimal numbers. Pairs are grouped
// into frames: a new frame starts when a label repeats within the current
// frame, or comes before the previous pair's label in channel order (so a
// lost line never merges two passes into one frame).
//
// The channels are the labels seen before the first repeat. Their order is
// the labels' natural order (AIN0, AIN1, ch2 before ch10) when every line
// held one pair, since the stream may have been joined mid-pass; the order of
// first appearance when lines hold several. A label first seen later is
// added at the end.
//
// A line that is not all pairs, holds a reading outside 0..4095 or a byte
// outside printable ASCII (tab and a final CR aside), runs past
// kMaxLineLength or names a ninth channel is garbled: counted and skipped, and the stream goes on. Empty lines are
// ignored.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace adcplot {

constexpr size_t kMaxChannels = 8;
// A reading is a 12-bit converter's counts: one outside 0..kMaxCount makes
// its line garbled.
constexpr double kMaxCount = 4095;
constexpr size_t kMaxLineLength = 256;

struct Frame {
    // By channel number; NaN where the frame has no value for a channel.
    std::array<double, kMaxChannels> values;
    Frame() { values.fill(std::nan("")); }
};

struct ParserCounts {
    uint64_t lines = 0;       // lines that held pairs
    uint64_t frames = 0;
    uint64_t incomplete = 0;  // frames missing a channel that others have
    uint64_t garbled = 0;     // lines skipped as unreadable
    uint64_t partial = 0;     // lines cut by a connect or a disconnect
};

class Parser {
public:
    using FrameSink = std::function<void(const Frame &)>;
    explicit Parser(FrameSink sink) : sink_(std::move(sink)) {}

    void feed(std::string_view bytes);
    // The stream restarts at an unknown point (a new connection): the line in
    // progress and the first line after this are partial and dropped. The
    // frame in progress is given out first.
    void restart();
    // End of input: the frame in progress is given out; a line without its
    // line feed is counted as partial.
    void finish();

    const std::vector<std::string> &channels() const { return channels_; }
    const ParserCounts &counts() const { return counts_; }

private:
    void endLine();
    bool parseLine(std::string_view line);
    void settle();
    void add(std::string_view label, double value);
    void emit();

    FrameSink sink_;
    std::vector<std::string> channels_;
    ParserCounts counts_;
    std::string line_;
    bool tooLong_ = false;   // the current line passed kMaxLineLength
    bool skipLine_ = false;  // drop bytes up to the next line feed
    // Until a label repeats, pairs wait here: then the channels and their
    // order are known.
    std::vector<std::pair<std::string, double>> early_;
    bool settled_ = false;
    bool multiPair_ = false;  // a line held more than one pair
    Frame frame_;
    uint32_t present_ = 0;   // channels in frame_, one bit each
    size_t last_ = 0;        // channel of the frame's latest pair
};

}  // namespace adcplot
