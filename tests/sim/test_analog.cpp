// Analog input sources: source parsing, waveforms, CSV recordings, the 12-bit
// conversion and the conversion noise.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "board/analog.h"
#include "../scratch_dir.h"

namespace {

using boardsim::AnalogError;
using boardsim::parseAnalogSource;
using boardsim::parseCsvSource;
using boardsim::voltsToCounts;

// The voltage a whole number of counts stands for.
double Counts(double counts) { return counts * 3.3 / 4095; }

std::string ErrorOf(const std::function<void()> &action) {
    try {
        action();
    } catch (const AnalogError &error) {
        return error.what();
    }
    return "(no error)";
}

std::string DataFile(const char *name) { return std::string(TEST_DATA_DIR) + "/" + name; }

TEST(VoltsToCounts, RoundsAndClampsToTwelveBits) {
    const struct {
        double volts;
        uint32_t counts;
    } cases[] = {
        {0, 0},
        {-0.5, 0},
        {std::numeric_limits<double>::quiet_NaN(), 0},
        {Counts(0.49), 0},
        {Counts(0.51), 1},
        {1.65, 2048},  // 2047.5 rounds away from zero
        {Counts(4094.4), 4094},
        {3.3, 4095},
        {5.0, 4095},
        {std::numeric_limits<double>::infinity(), 4095},
    };
    for (const auto &c : cases) EXPECT_EQ(voltsToCounts(c.volts), c.counts) << c.volts;
}

TEST(AnalogSource, EveryCountLevelConvertsBackToItself) {
    for (uint32_t counts = 0; counts <= 4095; counts++) {
        const auto source = parseAnalogSource(std::to_string(counts));
        ASSERT_EQ(voltsToCounts(source->volts(0)), counts);
    }
}

TEST(AnalogSource, SpecsGiveTheirVoltageOverTime) {
    const struct {
        const char *source;
        double seconds;
        double volts;
    } cases[] = {
        // Constants in every notation, the same at any time.
        {"1.65V", 0, 1.65},
        {"1.65v", 7.5, 1.65},
        {"1650mV", 0, 1.65},
        {"0V", 1, 0},
        {"3.3V", 1, 3.3},
        {"2048", 3, Counts(2048)},
        {"0", 0, 0},
        {"4095", 0, 3.3},
        // Outside the converter's range: the level stands, the conversion clamps.
        {"4V", 0, 4.0},
        {"-0.1V", 0, -0.1},
        {"3400mV", 0, 3.4},
        {"sine:1Hz:0V:9V", 0.25, 9.0},
        // Sine: the midpoint at t = 0, rising to MAX a quarter period in.
        {"sine:1Hz:0V:2V", 0, 1.0},
        {"sine:1Hz:0V:2V", 0.25, 2.0},
        {"sine:1Hz:0V:2V", 0.5, 1.0},
        {"sine:1Hz:0V:2V", 0.75, 0.0},
        {"sine:1Hz:0V:2V", 1.25, 2.0},
        {"sine:1Hz:0V:2V", 1.0 / 12, 1.5},  // sin(30 degrees)
        {"sine:0.5Hz:0.2V:3.1V", 0.5, 3.1},
        {"sine:2kHz:0V:3.3V", 0.000125, 3.3},
        {"sine:10:0V:3.3V", 0.075, 0.0},  // bare number: hertz
        {"sine:1Hz:1000:3000", 0.25, Counts(3000)},
        // Triangle: MIN at t = 0, MAX at half a period, linear in between.
        {"triangle:0.5Hz:0V:3.3V", 0, 0},
        {"triangle:0.5Hz:0V:3.3V", 0.5, 1.65},
        {"triangle:0.5Hz:0V:3.3V", 1, 3.3},
        {"triangle:0.5Hz:0V:3.3V", 1.5, 1.65},
        {"triangle:0.5Hz:0V:3.3V", 2, 0},
        {"triangle:1Hz:1V:2V", 3.1, 1.2},
        {"triangle:1kHz:1000:3000", 0.00025, Counts(2000)},
        // Square: MAX for the first half period, then MIN.
        {"square:1Hz:0.5V:2.5V", 0, 2.5},
        {"square:1Hz:0.5V:2.5V", 0.49, 2.5},
        {"square:1Hz:0.5V:2.5V", 0.5, 0.5},
        {"square:1Hz:0.5V:2.5V", 0.99, 0.5},
        {"square:1Hz:0.5V:2.5V", 1, 2.5},
        {"square:4Hz:0:4095", 0.3, 3.3},
        // Equal MIN and MAX is a constant.
        {"sine:3Hz:1V:1V", 0.1, 1.0},
    };
    for (const auto &c : cases) {
        const auto source = parseAnalogSource(c.source);
        EXPECT_NEAR(source->volts(c.seconds), c.volts, 1e-9) << c.source << " at " << c.seconds << " s";
    }
}

TEST(AnalogSource, BadSpecsNameTheBadPart) {
    const struct {
        std::string source;
        const char *message;
    } cases[] = {
        {"", "empty"},
        {"abc", "bad level 'abc'"},
        {"1.5", "bad level '1.5': a bare level is a whole number of counts"},
        {"4096", "bad level '4096'"},
        {"-1", "bad level '-1'"},
        {"V", "bad level 'V'"},
        {"1.6.5V", "bad level '1.6.5V'"},
        {"nanV", "bad level 'nanV'"},
        {"infV", "bad level 'infV'"},
        {"1.65 V", "bad level '1.65 V'"},
        {"saw:1Hz:0V:1V", "unknown kind 'saw'"},
        {"Sine:1Hz:0V:1V", "unknown kind 'Sine'"},
        {"sine:1Hz:0V", "expected sine:FREQ:MIN:MAX"},
        {"sine:1Hz", "expected sine:FREQ:MIN:MAX"},
        {"triangle:1Hz:0V:1V:2V", "expected triangle:FREQ:MIN:MAX"},
        {"sine:0Hz:0V:1V", "bad frequency '0Hz'"},
        {"sine:-1Hz:0V:1V", "bad frequency '-1Hz'"},
        {"sine:fastHz:0V:1V", "bad frequency 'fastHz'"},
        {"sine:1MHz:0V:1V", "bad frequency '1MHz'"},
        {"sine::0V:1V", "bad frequency ''"},
        {"sine:1Hz::1V", "bad level ''"},
        {"square:1Hz:1V:1.5", "bad level '1.5'"},
        {"triangle:1Hz:2V:1V", "MIN '2V' is above MAX '1V'"},
        {"csv:", "missing file name"},
        {"csv:/nonexistent/input.csv", "cannot open csv file '/nonexistent/input.csv'"},
        {"csv:" + std::string(TEST_DATA_DIR), "cannot read csv file"},
    };
    for (const auto &c : cases) {
        const std::string message = ErrorOf([&] { parseAnalogSource(c.source); });
        EXPECT_NE(message.find(c.message), std::string::npos) << c.source << " gave: " << message;
        EXPECT_EQ(message.rfind("analog source '" + c.source.substr(0, 40), 0), 0u) << message;
    }
}

TEST(CsvSource, InterpolatesBetweenPointsAndHoldsTheEnds) {
    const auto source = parseAnalogSource("csv:" + DataFile("ramp.csv"));
    const struct {
        double seconds;
        double volts;
    } cases[] = {
        {-1, 0.5},    // before the first point
        {0, 0.5},     // on a point
        {0.25, 1.0},  // between points
        {0.5, 1.5},
        {0.75, 2.25},
        {1.0, 3.0},
        {1.25, 1.5},  // halfway down the step
        {1.5, 0.0},   // the last point
        {100, 0.0},   // held after it
        {std::numeric_limits<double>::quiet_NaN(), 0.5},
    };
    for (const auto &c : cases) EXPECT_NEAR(source->volts(c.seconds), c.volts, 1e-12) << c.seconds;
}

TEST(CsvSource, TextFormsThatParse) {
    const struct {
        const char *text;
        double seconds;
        double volts;
    } cases[] = {
        {"5s,1.2V", 0, 1.2},  // one point: a constant
        {"5s,1.2V", 9, 1.2},
        {"  0 , 1V \r\n\t1s\t,\t2V\t\r\n", 0.5, 1.5},  // spaces, tabs and CRLF
        {"time,v\n0,1V\n2s,3V\n", 1, 2},                // a header line
        {"time,ain0\n0,0V\n1s,1V\n", 0.5, 0.5},        // a header with a digit in a name
        {"# comment\n\n# another\nt_s,volts\n0,0V\n1s,1V # trailing\n", 0.25, 0.25},
        {"0,1V\n1e-3s,2V\n", 0.0005, 1.5},             // exponent notation
        {"0,1000mV\n500ms,2000mV\n1500ms,0V\n", 1, 1},  // every unit
        {"0,0\n1s,4095\n", 0.5, 1.65},                  // bare levels are counts, as on the command line
        {"\xEF\xBB\xBF" "0,1V\n1s,2V\n", 0, 1},         // a byte-order mark before the first point
        {"0,0V\n1s,2V", 0.5, 1},                        // no final newline
    };
    for (const auto &c : cases) {
        const auto source = parseCsvSource(c.text, "t.csv");
        EXPECT_NEAR(source->volts(c.seconds), c.volts, 1e-12) << c.text;
    }
}

TEST(CsvSource, BadLinesGiveTheNameAndLine) {
    const struct {
        std::string text;
        const char *message;
    } cases[] = {
        {"", "t.csv: no data points"},
        {"# only comments\n\n   \n", "t.csv: no data points"},
        {"time,ain0\n", "t.csv: no data points"},
        {"0,1V\n0,2V\n", "t.csv:2: the time in column 1 is not after the previous point's"},
        {"0,1V\n1s,2V\n500ms,1V\n", "t.csv:3: the time in column 1 is not after"},
        {"0,1V\n1s\n", "t.csv:2: expected TIME,LEVEL: the line has no comma"},
        {"0,1V,2V\n", "t.csv:1: expected TIME,LEVEL: the line has more than one comma"},
        {"0,1V\n1s;2V\n", "t.csv:2: expected TIME,LEVEL: the line has no comma"},
        {"time,volts\nseconds,volts\n", "t.csv:2: bad time in column 1"},  // only one header
        {"0,1V\nvolts,time\n", "t.csv:2: bad time in column 1"},
        {"nan,3.3V\n", "t.csv:1: bad time in column 1"},  // a number, so no header
        {"0.5,1V\n", "t.csv:1: bad time in column 1 (a number and a unit"},
        {"-1s,1V\n", "t.csv:1: bad time in column 1"},
        {"2e7s,1V\n", "t.csv:1: time in column 1 is above the limit of 1e7s"},
        {"0,abc\n", "t.csv:1: bad level in column 2"},
        {"0,\n", "t.csv:1: bad level in column 2"},
        {"0,nanV\n", "t.csv:1: bad level in column 2"},
        {"0,1.65\n", "t.csv:1: bad level in column 2: a bare level is a whole number of counts"},
        {"0,1V\r\n1s,1V\r\nx,2V\r\n", "t.csv:3: bad time in column 1"},
        {"0,1V\n1s,\x1b[2J\x07\n", "t.csv:2: bad level in column 2"},
        {"0,1V\n" + std::string(100000, '7') + ",1V\n", "t.csv:2: bad time in column 1"},
    };
    for (const auto &c : cases) {
        const std::string message = ErrorOf([&] { parseCsvSource(c.text, "t.csv"); });
        EXPECT_EQ(message.rfind(c.message, 0), 0u) << c.text.substr(0, 40) << " gave: " << message;
        EXPECT_LT(message.size(), 200u) << "input is never quoted";
        EXPECT_TRUE(std::none_of(message.begin(), message.end(), [](char ch) { return ch >= 0 && ch < 0x20; }))
            << message;
    }
}

TEST(CsvSource, BadLinesInFilesGiveThePathAndLine) {
    const struct {
        const char *file;
        const char *message;
    } cases[] = {
        {"clock_restart.csv", ":5: the time in column 1 is not after"},
        {"bare_volts.csv", ":3: bad level in column 2: a bare level is a whole number of counts"},
    };
    for (const auto &c : cases) {
        const std::string path = DataFile(c.file);
        const std::string message = ErrorOf([&] { parseAnalogSource("csv:" + path); });
        EXPECT_EQ(message.rfind(path + c.message, 0), 0u) << message;
    }
}

// A file the user did not mean to show (a password file, a key) named as a
// source: the error says where it stopped reading and why, and quotes
// nothing the file holds.
TEST(CsvSource, ErrorsNeverQuoteTheFile) {
    const std::string path = testutil::scratchDirectory("boardsim_analog_") / "secret";
    const struct {
        const char *secret;  // the second line of the file
        const char *message;
    } cases[] = {
        {"daemon:*:20228:0:99999:7:::", ":2: expected TIME,LEVEL: the line has no comma"},
        {"MIIEvQIBADANBgkqhkiG9w0BAQEFAASCBKcwggSjAgEAAoIBAQC7", ":2: expected TIME,LEVEL"},
        {"hunter2,correct horse", ":2: bad time in column 1"},
        {"1s,hunter2", ":2: bad level in column 2"},
        {"1s,2V,hunter2", ":2: expected TIME,LEVEL: the line has more than one comma"},
        {"0s,1V # hunter2", ":2: the time in column 1 is not after"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.secret);
        std::ofstream(path) << "0,1V\n" << c.secret << "\nroot:x:0:0:root:/root:/bin/bash\n";
        const std::string message = ErrorOf([&] { parseAnalogSource("csv:" + path); });
        EXPECT_EQ(message.rfind(path + c.message, 0), 0u) << message;
        for (const char *part : {"hunter2", "daemon", "MIIE", "correct", "root"}) {
            EXPECT_EQ(message.find(part), std::string::npos) << message;
        }
    }
}

// A source from a client names no file: refused before anything is opened.
TEST(AnalogSource, AClientSourceNamesNoFile) {
    const std::string fifo = testutil::scratchDirectory("boardsim_analog_") / "unwritten.fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // A FIFO with no writer: opening it would block this test for ever.
    for (const std::string &source : {"csv:" + fifo, std::string("csv:/etc/passwd"), std::string("csv:")}) {
        const std::string message = ErrorOf([&] { parseAnalogSource(source, boardsim::FileSources::Refused); });
        EXPECT_NE(message.find("a file source is given on boardsim's command line only"), std::string::npos)
            << message;
    }
    for (const char *source : {"1.65V", "2048", "sine:2Hz:0V:3.3V", "square:1Hz:0V:1V"}) {
        EXPECT_NE(parseAnalogSource(source, boardsim::FileSources::Refused), nullptr) << source;
    }
}

// A file is read once, front to back, a line at a time: a FIFO works, and
// a line with no end in sight is refused before it is held.
TEST(CsvSource, FilesAreReadOnceAsAStream) {
    const std::filesystem::path scratch = testutil::scratchDirectory("boardsim_analog_");
    const std::string fifo = scratch / "stream.fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::thread writer([&fifo] {
        std::ofstream(fifo) << "time,ain0\n0,1V\n1s,3V\n";
    });
    const auto source = parseAnalogSource("csv:" + fifo);
    writer.join();
    EXPECT_NEAR(source->volts(0.5), 2.0, 1e-12);

    const std::string endless = scratch / "endless.csv";
    std::ofstream(endless) << "0,1V\n" << std::string(10000, '1');
    const std::string message = ErrorOf([&] { parseAnalogSource("csv:" + endless); });
    EXPECT_NE(message.find(":2: line longer than 4096 bytes"), std::string::npos) << message;
}

TEST(Noise, ZeroWidthNoiseIsAlwaysZero) {
    boardsim::Noise noise(12345, 0);
    for (int i = 0; i < 1000; i++) ASSERT_EQ(noise.next(), 0);
}

TEST(Noise, ASeedGivesTheSameOffsetsEverywhere) {
    // Fixed values (splitmix64 from the seed, twelve uniforms a draw, worked
    // out separately): recorded runs must replay identically whatever the
    // compiler or standard library.
    boardsim::Noise noise(42, 3);
    std::vector<int32_t> first;
    for (int i = 0; i < 8; i++) first.push_back(noise.next());
    EXPECT_EQ(first, (std::vector<int32_t>{-3, -1, 5, -6, -1, 5, -1, 2}));

    boardsim::Noise same(42, 3), other(43, 3);
    int differences = 0;
    for (int i = 0; i < 8; i++) {
        EXPECT_EQ(same.next(), first[i]);
        differences += other.next() != first[i];
    }
    EXPECT_GT(differences, 0);
}

TEST(Noise, OffsetsHaveZeroMeanAndTheGivenSpread) {
    for (const double lsb : {0.5, 2.0, 10.0}) {
        boardsim::Noise noise(7, lsb);
        constexpr int kDraws = 200000;
        double sum = 0, squares = 0;
        int32_t largest = 0;
        for (int i = 0; i < kDraws; i++) {
            const int32_t offset = noise.next();
            sum += offset;
            squares += double(offset) * offset;
            largest = std::max(largest, std::abs(offset));
        }
        const double mean = sum / kDraws;
        // Rounding to whole counts adds a variance of about 1/12.
        const double deviation = std::sqrt(squares / kDraws - mean * mean);
        EXPECT_NEAR(mean, 0, 0.02 + lsb * 0.01) << lsb;
        EXPECT_NEAR(deviation, std::sqrt(lsb * lsb + 1.0 / 12), 0.03 * lsb + 0.02) << lsb;
        EXPECT_LE(largest, std::lround(6 * lsb)) << lsb;
    }
}

TEST(Noise, RefusesAWidthOutsideTheConverterRange) {
    for (const double lsb : {-1.0, 4096.0, std::numeric_limits<double>::quiet_NaN(),
                             std::numeric_limits<double>::infinity()}) {
        EXPECT_THROW(boardsim::Noise(1, lsb), AnalogError) << lsb;
    }
}

}  // namespace
