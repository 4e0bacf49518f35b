/*
 * Builds the simulated analog inputs from their text form and provides the conversion to counts
 * and the noise. parseAnalogSource() returns a Constant, a Periodic or a Recorded source, whose
 * volts() is a pure function of time and keeps no state between calls. CSV text goes line by line
 * through CsvReader, whether it comes from a file or from memory, and finish() turns the collected
 * points into a Recorded. Invalid text ends in an AnalogError that names the source, or the file
 * and line. Noise is the only part here with running state, so its values depend on the seed and
 * on how many calls came before.
 */
#include "board/analog.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <numbers>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "board/grammar.h"

namespace boardsim {

namespace {

// A CSV recording longer than this is refused rather than held in memory
// (16 bytes a point: 160 MB at the cap). The file is read a line at a time,
// so only the points grow with it.
constexpr size_t kMaxCsvPoints = 10'000'000;
// Counts all bytes read, including comments and blank lines that add no point, so an endless pipe
// is stopped too.
constexpr size_t kMaxCsvFileBytes = size_t{1} << 30;
constexpr size_t kMaxCsvLineBytes = 4096;

std::string quote(std::string_view text) { return quoteText(text); }

bool endsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

std::string_view trim(std::string_view text) {
    // The carriage return counts as space, so files with CRLF line ends read the same as those
    // with LF.
    const auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
    while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
    return text;
}

// A finite decimal number taking up the whole of `text`.
std::optional<double> parseNumber(std::string_view text) {
    if (text.empty()) return std::nullopt;
    double value = 0;
    const char *end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    // from_chars() ignores the locale and accepts neither a leading space nor a plus sign. It does
    // read "nan" and "inf", hence the isfinite() test.
    if (error != std::errc() || stop != end || !std::isfinite(value)) return std::nullopt;
    return value;
}

double countsToVolts(uint32_t counts) { return counts * kReferenceVolts / kFullScaleCounts; }

// Everything wrong with a source is reported as "analog source 'SOURCE': PROBLEM".
[[noreturn]] void badSource(std::string_view source, const std::string &problem) {
    throw AnalogError("analog source " + quote(source) + ": " + problem);
}

// A level in volts: volts with a V suffix, millivolts with mV, or a whole
// number of counts. Empty when it is none of these; `problem` says why.
std::optional<double> levelVolts(std::string_view text, std::string &problem) {
    std::string_view number = text;
    double scale = 1;
    // mV has to be tested before V, since it ends in V as well: "500mV" gives 500 * 1e-3 = 0.5 V,
    // whereas the other branch would be left with "500m" and refuse it.
    if (endsWith(text, "mV") || endsWith(text, "mv")) {
        number.remove_suffix(2);
        scale = 1e-3;
    } else if (endsWith(text, "V") || endsWith(text, "v")) {
        number.remove_suffix(1);
    } else {
        // A bare "3.3" or "-1" fails here and gets the message asking for a unit. At most four
        // digits are needed for 4095, and the range test below refuses the likes of 5000.
        const bool digitsOnly = !text.empty() && text.size() <= 4 &&
                                std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
        const std::optional<double> counts = digitsOnly ? parseNumber(text) : std::nullopt;
        if (!counts || *counts > kFullScaleCounts) {
            problem = "bad level " + quote(text) +
                      ": a bare level is a whole number of counts 0..4095 (write V or mV for volts)";
            return std::nullopt;
        }
        return countsToVolts(static_cast<uint32_t>(*counts));
    }
    const std::optional<double> value = parseNumber(number);
    if (!value) {
        problem = "bad level " + quote(text);
        return std::nullopt;
    }
    // Levels outside 0..3.3 V are inputs too: the conversion clamps them, as
    // the converter saturates.
    return *value * scale;
}

double parseLevel(std::string_view source, std::string_view text) {
    std::string problem;
    const std::optional<double> volts = levelVolts(text, problem);
    if (!volts) badSource(source, problem);
    return *volts;
}

double parseFrequency(std::string_view source, std::string_view text) {
    std::string_view number = text;
    double scale = 1;
    // kHz is tested before Hz for the same reason as mV before V. A number without a unit is taken
    // as Hz.
    if (endsWith(text, "kHz") || endsWith(text, "khz")) {
        number.remove_suffix(3);
        scale = 1e3;
    } else if (endsWith(text, "Hz") || endsWith(text, "hz")) {
        number.remove_suffix(2);
    }
    const std::optional<double> value = parseNumber(number);
    // The scaled value is checked again, because a finite number can overflow when multiplied by
    // 1000. The negated comparison refuses zero and negative numbers.
    if (!value || !(*value * scale > 0) || !std::isfinite(*value * scale)) {
        badSource(source, "bad frequency " + quote(text) + ": expected a positive number of Hz, e.g. 1Hz, 0.5Hz, 2kHz");
    }
    return *value * scale;
}

class Constant final : public AnalogSource {
public:
    explicit Constant(double volts) : volts_(volts) {}
    double volts(double) const override { return volts_; }

private:
    double volts_;
};

enum class Shape { Sine, Triangle, Square };

class Periodic final : public AnalogSource {
public:
    Periodic(Shape shape, double hertz, double low, double high)
        : shape_(shape), hertz_(hertz), low_(low), high_(high) {}

    double volts(double seconds) const override {
        const double cycles = hertz_ * seconds;
        // At -0.25 cycles, floor() gives -1 and the phase is 0.75, where a plain fmod() would give
        // -0.25.
        const double phase = cycles - std::floor(cycles);  // 0 <= phase < 1, also before t = 0
        switch (shape_) {
        case Shape::Sine:
            // Starts at the midpoint and rises. With low 0 and high 3, a phase of 0.25 gives 1.5 +
            // 1.5 * 1 = 3.
            return (low_ + high_) / 2 + (high_ - low_) / 2 * std::sin(2 * std::numbers::pi * phase);
        case Shape::Triangle:
            // Rises from low to high in the first half and falls back in the second. With low 1
            // and high 3, phases 0.25 and 0.75 both give 2.
            return phase < 0.5 ? low_ + (high_ - low_) * 2 * phase : high_ - (high_ - low_) * 2 * (phase - 0.5);
        case Shape::Square:
            return phase < 0.5 ? high_ : low_;
        }
        return low_;
    }

private:
    Shape shape_;
    double hertz_;
    double low_;
    double high_;
};

// Piecewise-linear through the points, held at the end values outside them.
class Recorded final : public AnalogSource {
public:
    // Needs at least one point, as many values as times, and strictly rising times. volts() relies
    // on all three without checking; CsvReader establishes them.
    Recorded(std::vector<double> times, std::vector<double> values)
        : times_(std::move(times)), values_(std::move(values)) {}

    double volts(double seconds) const override {
        if (!(seconds > times_.front())) return values_.front();  // also NaN
        if (seconds >= times_.back()) return values_.back();
        // times_[i - 1] <= seconds < times_[i], with 1 <= i < size.
        const size_t i = static_cast<size_t>(std::upper_bound(times_.begin(), times_.end(), seconds) - times_.begin());
        const double t0 = times_[i - 1], t1 = times_[i];
        const double v0 = values_[i - 1], v1 = values_[i];
        // The divisor cannot be 0, because times rise strictly. With points (1 s, 0 V) and (3 s, 2
        // V), 1.5 s finds i = 1 and gives 0 + 2 * (0.5 / 2) = 0.5 V.
        return v0 + (v1 - v0) * ((seconds - t0) / (t1 - t0));
    }

private:
    std::vector<double> times_;
    std::vector<double> values_;
};

// Whether a field starts as a number would: a digit, a sign or a point
// before one, or nan/inf. A first line with no such field is a header.
bool looksNumeric(std::string_view field) {
    // Strips one sign and then one point, so "-.5" is judged by its 5. A field with nothing left
    // after that, such as "-", is not numeric.
    if (!field.empty() && (field.front() == '+' || field.front() == '-')) field.remove_prefix(1);
    if (!field.empty() && field.front() == '.') field.remove_prefix(1);
    if (field.empty()) return false;
    if (field.front() >= '0' && field.front() <= '9') return true;
    const auto startsWith = [&field](std::string_view word) {
        return field.size() >= word.size() &&
               std::equal(word.begin(), word.end(), field.begin(),
                          [](char a, char b) { return a == (b | 0x20); });
    };
    return startsWith("nan") || startsWith("inf");
}

// Reads "TIME,LEVEL" lines one at a time, so that memory grows only with
// the points kept.
class CsvReader {
public:
    explicit CsvReader(std::string_view name) : name_(name) {}

    void line(std::string_view text) {
        // Counts every line, also blank ones and comments, so that the numbers in messages match
        // the file.
        ++lineNumber_;
        if (lineNumber_ == 1 && text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);  // BOM
        text = trim(text.substr(0, text.find('#')));
        if (text.empty()) return;
        // Blank and comment lines returned above, so they do not use up the one chance of a
        // header: it may follow a block of # lines.
        const bool first = std::exchange(firstContent_, false);
        const size_t comma = text.find(',');
        const std::string_view timeText = trim(text.substr(0, comma));
        const std::string_view levelText =
            comma == std::string_view::npos ? std::string_view() : trim(text.substr(comma + 1));
        // A column header such as "time,ain0".
        if (first && !looksNumeric(timeText) && !looksNumeric(levelText)) return;
        if (comma == std::string_view::npos || text.find(',', comma + 1) != std::string_view::npos) {
            fail("expected TIME,LEVEL, got " + quote(text));
        }
        double seconds = 0;
        try {
            // parseTime() counts in units of 1e-12 s, so the division gives seconds. Its exception
            // carries no file or line, so it is caught and reported through fail().
            seconds = static_cast<double>(parseTime(timeText)) / 1e12;
        } catch (const std::invalid_argument &error) {
            fail(std::string(error.what()) + ", as on the command line");
        }
        std::string problem;
        const std::optional<double> volts = levelVolts(levelText, problem);
        if (!volts) fail(problem);
        // Equal times are refused along with falling ones, since Recorded divides by the
        // difference of neighbours.
        if (!times_.empty() && !(seconds > times_.back())) {
            fail("time " + quote(timeText) + " is not after the previous point's");
        }
        if (times_.size() == kMaxCsvPoints) fail("more than " + std::to_string(kMaxCsvPoints) + " points");
        times_.push_back(seconds);
        values_.push_back(*volts);
    }

    [[noreturn]] void fail(const std::string &problem) const {
        throw AnalogError(escapeText(name_) + ":" + std::to_string(lineNumber_) + ": " + problem);
    }

    // Moves the points out, so the reader is finished after this call. An input with only a header
    // or comments is an error, as Recorded needs a point.
    std::unique_ptr<AnalogSource> finish() {
        if (times_.empty()) throw AnalogError(escapeText(name_) + ": no data points");
        return std::make_unique<Recorded>(std::move(times_), std::move(values_));
    }

    size_t lineNumber() const { return lineNumber_; }

private:
    std::string name_;
    size_t lineNumber_ = 0;
    bool firstContent_ = true;
    std::vector<double> times_;
    std::vector<double> values_;
};

// Reads the file once, front to back, so a pipe or FIFO works as a file does.
std::unique_ptr<AnalogSource> readCsvFile(std::string_view source, const std::string &path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) badSource(source, "cannot open csv file " + quote(path) + ": " + std::strerror(errno));
    // Closes the descriptor on every way out, including the exceptions thrown by the reader and by
    // badSource().
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    CsvReader reader(path);
    std::string partial;
    size_t total = 0;
    char chunk[64 * 1024];
    for (;;) {
        const ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) badSource(source, "cannot read csv file " + quote(path) + ": " + std::strerror(errno));
        if (got == 0) break;
        total += static_cast<size_t>(got);
        if (total > kMaxCsvFileBytes) {
            badSource(source, "csv file " + quote(path) + " is larger than " +
                              std::to_string(kMaxCsvFileBytes >> 20) + " MiB");
        }
        std::string_view data(chunk, static_cast<size_t>(got));
        for (size_t newline; (newline = data.find('\n')) != std::string_view::npos;) {
            // A line can be split between two reads: if one chunk ends in "1s,2" and the next
            // begins with "V" and a newline, partial joins them to "1s,2V" before the reader sees
            // it.
            partial.append(data.substr(0, newline));
            reader.line(partial);
            partial.clear();
            data.remove_prefix(newline + 1);
        }
        partial.append(data);
        // Checked after every chunk, so partial never holds more than 4096 bytes plus one chunk,
        // even if the input has no newline at all.
        if (partial.size() > kMaxCsvLineBytes) {
            reader.line("");  // counts the line for the message
            reader.fail("line longer than " + std::to_string(kMaxCsvLineBytes) + " bytes");
        }
    }
    // The last line may lack its newline.
    if (!partial.empty()) reader.line(partial);
    return reader.finish();
}

}  // namespace

// Clamps to 0..kFullScaleCounts and rounds to the nearest count, so a level given in counts
// survives the trip through volts despite small floating-point errors. The upper test comes before
// lround(), whose result is not defined for values too large for a long, infinity among them.
uint32_t voltsToCounts(double volts) {
    if (!(volts > 0)) return 0;  // also NaN
    const double counts = volts / kReferenceVolts * kFullScaleCounts;
    if (counts >= kFullScaleCounts) return kFullScaleCounts;
    return static_cast<uint32_t>(std::lround(counts));
}

std::unique_ptr<AnalogSource> parseCsvSource(std::string_view text, std::string_view name) {
    CsvReader reader(name);
    while (!text.empty()) {
        const size_t newline = text.find('\n');
        reader.line(text.substr(0, newline));
        // Without a newline the rest is the last line, and the text is emptied to end the loop;
        // npos + 1 would wrap to 0 and loop forever.
        text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
    }
    return reader.finish();
}

std::unique_ptr<AnalogSource> parseAnalogSource(std::string_view source) {
    if (source.empty()) badSource(source, "empty");
    // Only the first colon separates the kind, so a csv path may contain colons itself.
    const size_t colon = source.find(':');
    if (colon == std::string_view::npos) return std::make_unique<Constant>(parseLevel(source, source));

    const std::string_view kind = source.substr(0, colon);
    const std::string_view rest = source.substr(colon + 1);
    if (kind == "csv") {
        if (rest.empty()) badSource(source, "missing file name after csv:");
        // Problems inside the file are reported as "FILE:LINE: ...".
        return readCsvFile(source, std::string(rest));
    }

    Shape shape;
    if (kind == "sine") shape = Shape::Sine;
    else if (kind == "triangle") shape = Shape::Triangle;
    else if (kind == "square") shape = Shape::Square;
    else badSource(source, "unknown kind " + quote(kind) + " (expected a level, sine, triangle, square or csv)");

    std::string_view parts[3];
    std::string_view remaining = rest;
    for (size_t i = 0; i < 3; i++) {
        const size_t next = remaining.find(':');
        // The first two fields must be followed by a colon and the third must not.
        // "sine:1Hz:0V:3V" gives 1Hz, 0V and 3V; "sine:1Hz:0V" fails at the second field and a
        // fifth part fails at the third.
        if ((i < 2) == (next == std::string_view::npos)) {
            badSource(source, "expected " + std::string(kind) + ":FREQ:MIN:MAX");
        }
        parts[i] = remaining.substr(0, next);
        if (i < 2) remaining.remove_prefix(next + 1);
    }
    const double hertz = parseFrequency(source, parts[0]);
    const double low = parseLevel(source, parts[1]);
    const double high = parseLevel(source, parts[2]);
    // Equal limits are allowed and give a flat line.
    if (low > high) badSource(source, "MIN " + quote(parts[1]) + " is above MAX " + quote(parts[2]));
    return std::make_unique<Periodic>(shape, hertz, low, high);
}

Noise::Noise(uint64_t seed, double lsb) : state_(seed), lsb_(lsb) {
    // Written as a negated range so that NaN, which fails every comparison, is refused too.
    if (!(lsb >= 0 && lsb <= kFullScaleCounts)) {
        throw AnalogError("noise of " + std::to_string(lsb) + " counts is outside 0..4095");
    }
}

int32_t Noise::next() {
    // Returns without advancing state_, so switched-off noise costs nothing.
    if (lsb_ == 0) return 0;
    // Sum of twelve uniform [0, 1) values less 6: mean 0, variance 1, within
    // +-6, and only additions, so the same on every IEEE platform.
    double sum = -6;
    for (int i = 0; i < 12; i++) {
        // splitmix64
        state_ += 0x9E3779B97F4A7C15ull;
        uint64_t z = state_;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        z ^= z >> 31;
        // The shift keeps the top 53 bits, which a double holds exactly, and the factor 2^-53
        // brings them into [0, 1).
        sum += static_cast<double>(z >> 11) * 0x1.0p-53;
    }
    // lsb_ is the standard deviation in counts: a sum of 1.5 with lsb_ 2 gives 3. At the largest
    // lsb_ the result stays within 6 * 4095 = 24570, well inside int32_t.
    return static_cast<int32_t>(std::lround(sum * lsb_));
}

}  // namespace boardsim
