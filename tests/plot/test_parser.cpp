// Report lines to frames: the board's lines, other firmware's label:value
// forms, line ends, a joined stream, junk, and lines that break a frame.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "csv.h"
#include "parser.h"

namespace {

using adcplot::Frame;
using adcplot::Parser;

// A frame as text: "AIN0=291 AIN1=2748", "-" for a channel it lacks.
std::string show(const Frame &frame, const std::vector<std::string> &channels) {
    std::string out;
    for (size_t c = 0; c < channels.size(); ++c) {
        if (c) out += ' ';
        char value[32];
        std::snprintf(value, sizeof value, "%g", frame.values[c]);
        out += channels[c] + "=" + (std::isnan(frame.values[c]) ? "-" : value);
    }
    return out;
}

struct Case {
    const char *name;
    std::vector<std::string> pieces;  // fed one after another
    bool joined;                      // the stream starts mid-line (restart first)
    std::vector<std::string> frames;
    uint64_t garbled, partial, incomplete;
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

class ParserTable : public ::testing::TestWithParam<Case> {};

TEST_P(ParserTable, GivesTheFramesAndCounts) {
    const Case &c = GetParam();
    std::vector<Frame> frames;
    Parser parser([&](const Frame &frame) { frames.push_back(frame); });
    if (c.joined) parser.restart();
    for (const std::string &piece : c.pieces) parser.feed(piece);
    parser.finish();
    std::vector<std::string> seen;
    for (const Frame &frame : frames) seen.push_back(show(frame, parser.channels()));
    EXPECT_EQ(seen, c.frames);
    EXPECT_EQ(parser.counts().frames, c.frames.size());
    EXPECT_EQ(parser.counts().garbled, c.garbled);
    EXPECT_EQ(parser.counts().partial, c.partial);
    EXPECT_EQ(parser.counts().incomplete, c.incomplete);
}

const std::string kLong(300, '7');

INSTANTIATE_TEST_SUITE_P(
    Lines, ParserTable,
    ::testing::Values(
        Case{"BoardLinesCrLf", {"AIN0: 291\r\nAIN1: 2748\r\nAIN0: 0\r\nAIN1: 4095\r\n"}, false,
             {"AIN0=291 AIN1=2748", "AIN0=0 AIN1=4095"}, 0, 0, 0},
        Case{"BareLf", {"AIN0: 1\nAIN1: 2\n"}, false, {"AIN0=1 AIN1=2"}, 0, 0, 0},
        Case{"SplitAcrossReads", {"AIN0: 12", "34\r", "\nAIN1: 5", "6\r\n"}, false, {"AIN0=1234 AIN1=56"}, 0, 0, 0},
        // After connecting, the first line is cut: dropped, and the stream
        // joined at AIN1 still pairs AIN0 with the AIN1 after it.
        Case{"JoinedMidPass", {"N0: 17\r\nAIN1: 5\r\nAIN0: 6\r\nAIN1: 7\r\nAIN0: 8\r\nAIN1: 9\r\n"}, true,
             {"AIN0=- AIN1=5", "AIN0=6 AIN1=7", "AIN0=8 AIN1=9"}, 0, 1, 1},
        Case{"JoinedAtLineStart", {"AIN0: 1\r\nAIN1: 2\r\nAIN0: 3\r\nAIN1: 4\r\n"}, true,
             {"AIN0=- AIN1=2", "AIN0=3 AIN1=4"}, 0, 1, 1},
        Case{"PairsOnOneLine", {"temp:21.5,hum:40\ntemp:21.6\thum:41\ntemp: 21.7 hum: 42\n"}, false,
             {"temp=21.5 hum=40", "temp=21.6 hum=41", "temp=21.7 hum=42"}, 0, 0, 0},
        Case{"FractionAndExponent", {"a:3 b:1e3\na:.5 b:4.095e3\n"}, false, {"a=3 b=1000", "a=0.5 b=4095"}, 0, 0, 0},
        // A reading is counts of a 12-bit converter: one outside 0..4095 is
        // not logged as if it were one.
        Case{"OutOfRange",
             {"AIN0: 1\r\nAIN1: 2\r\nAIN0: 99999999999999999999\r\nAIN0: -5\r\nAIN0: 4096\r\n",
              "AIN0: 0\r\nAIN1: 4095\r\nAIN0: 4095.5\r\nAIN1: 1e4\r\n"},
             false, {"AIN0=1 AIN1=2", "AIN0=0 AIN1=4095"}, 5, 0, 0},
        Case{"NaturalOrder", {"ch10: 1\nch2: 2\nch10: 3\nch2: 4\n"}, false, {"ch2=- ch10=1", "ch2=2 ch10=3", "ch2=4 ch10=-"}, 0, 0, 2},
        // A lost AIN1 line: the frame goes out without it, never merged
        // with the next pass.
        Case{"LostLineBreaksTheFrame", {"AIN0: 1\r\nAIN1: 2\r\nAIN0: 3\r\nAIN1: 2x\r\nAIN0: 5\r\nAIN1: 6\r\n"}, false,
             {"AIN0=1 AIN1=2", "AIN0=3 AIN1=-", "AIN0=5 AIN1=6"}, 1, 0, 1},
        Case{"LabelRepeatsMidFrame", {"AIN0: 1\r\nAIN1: 2\r\nAIN0: 3\r\nAIN0: 4\r\nAIN1: 5\r\n"}, false,
             {"AIN0=1 AIN1=2", "AIN0=3 AIN1=-", "AIN0=4 AIN1=5"}, 0, 0, 1},
        Case{"LostAin0", {"AIN0: 1\r\nAIN1: 2\r\n\x01\xff\r\nAIN1: 4\r\nAIN0: 5\r\nAIN1: 6\r\n"}, false,
             {"AIN0=1 AIN1=2", "AIN0=- AIN1=4", "AIN0=5 AIN1=6"}, 1, 0, 1},
        Case{"Junk",
             {"AIN0: 1\r\nAIN1: 2\r\n", "garbage\r\n", "AIN0:\r\n", ":5\r\n", "AIN0: nan\r\n", "AIN0: 0x10\r\n",
              "AIN0: +1\r\n", "AIN0: 1 AIN1\r\n", "\r\n", "\r\n", "AIN0: 3\r\nAIN1: 4\r\n"},
             false, {"AIN0=1 AIN1=2", "AIN0=3 AIN1=4"}, 7, 0, 0},
        Case{"VeryLongLine", {"AIN0: 1\r\nAIN1: 2\r\nAIN0: " + kLong + "\r\n" + kLong + kLong + "\r\nAIN0: 3\r\nAIN1: 4\r\n"},
             false, {"AIN0=1 AIN1=2", "AIN0=3 AIN1=4"}, 2, 0, 0},
        Case{"NinthChannelRefused", {"a:1 b:2 c:3 d:4 e:5 f:6 g:7 h:8\ni:9\na:1 b:2 c:3 d:4 e:5 f:6 g:7 h:8 i:9\n"}, false,
             {"a=1 b=2 c=3 d=4 e=5 f=6 g=7 h=8"}, 2, 0, 0},
        Case{"NewChannelLater", {"a:1\nb:2\na:3\nb:4\nc:5\na:6\nb:7\nc:8\n"}, false,
             {"a=1 b=2 c=-", "a=3 b=4 c=5", "a=6 b=7 c=8"}, 0, 0, 0},
        Case{"CutAtTheEnd", {"AIN0: 1\r\nAIN1: 2\r\nAIN0: 3\r\nAIN1: 4"}, false,
             {"AIN0=1 AIN1=2", "AIN0=3 AIN1=-"}, 0, 1, 1}),
    [](const ::testing::TestParamInfo<Case> &info) { return std::string(info.param.name); });

// A reconnect mid-line: the frame so far goes out, the cut line and the first
// line after the reconnect are partial, and the stream goes on.
TEST(Parser, RestartDropsTheCutLines) {
    std::vector<std::string> seen;
    Parser parser([&](const Frame &frame) { seen.push_back(std::to_string(static_cast<int>(frame.values[0]))); });
    parser.feed("AIN0: 1\r\nAIN1: 2\r\nAIN0: 3\r\nAIN1: 4");
    parser.restart();
    parser.feed("1: 99\r\nAIN0: 5\r\nAIN1: 6\r\n");
    parser.finish();
    EXPECT_EQ(seen, (std::vector<std::string>{"1", "3", "5"}));
    EXPECT_EQ(parser.counts().partial, 2u);
    EXPECT_EQ(parser.counts().incomplete, 1u);
    EXPECT_EQ(parser.counts().garbled, 0u);
}

}  // namespace

namespace {

// Rows for any value a line may carry: whole counts as they came, fractions
// with their digits, volts in fixed notation however large.
TEST(CsvRow, FormatsEveryValue) {
    struct Case {
        double value;
        const char *cells;  // counts and volts
    };
    const Case cases[] = {
        {0, "0,0.000000"},
        {4095, "4095,3.300000"},
        {2048, "2048,1.650403"},
        {21.5, "21.5,0.017326"},
        {std::nan(""), ","},
    };
    for (const Case &c : cases) {
        std::string row;
        adcplot::appendCsvRow(row, 1798124913.0, 0.5, &c.value, 1, 3.3);
        EXPECT_EQ(row, std::string("2026-12-24T15:08:33.000Z,0.500000,") + c.cells + "\n") << c.value;
    }
    // A huge value (a stray exponent on the line) gives its 300-digit volts.
    const double huge = 2e300;
    std::string row;
    adcplot::appendCsvRow(row, 0, 0, &huge, 1, 3.3);
    EXPECT_EQ(row.rfind("1970-01-01T00:00:00.000Z,0.000000,2e+300,16117", 0), 0u) << row;
    EXPECT_GT(row.size(), 300u);
    EXPECT_EQ(row.back(), '\n');
}

}  // namespace
