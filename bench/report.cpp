/*
 * Builds JSON values as a tree and prints them indented, and lays out text tables with aligned
 * columns. A tree starts from array() or object(), grows through push() and set(), and is printed
 * by write(), which calls itself for nested values and hands scalars to the string and number
 * helpers. A table collects rows first and works out column widths only when printed, so rows can
 * be added in any order of length. The number formatters at the end return strings ready to be
 * used as cells.
 */
#include "report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iomanip>
#include <sstream>

namespace bench {

Json Json::array() {
    Json json;
    json.value_ = Array{};
    return json;
}

Json Json::object() {
    Json json;
    json.value_ = Object{};
    return json;
}

// Throws std::bad_variant_access unless this value holds an array, so start from array(); a
// default Json is null and does not turn into one. Returns itself for chaining.
Json &Json::push(Json element) {
    std::get<Array>(value_).push_back(std::move(element));
    return *this;
}

// A linear search keeps insertion order. Setting an existing key replaces its value in place, so
// the key keeps its first position and is never written twice.
Json &Json::set(const std::string &key, Json member) {
    Object &object = std::get<Object>(value_);
    for (auto &[name, value] : object) {
        if (name == key) {
            value = std::move(member);
            return *this;
        }
    }
    object.emplace_back(key, std::move(member));
    return *this;
}

namespace {

void writeString(std::ostream &out, const std::string &text) {
    out << '"';
    for (const char c : text) {
        switch (c) {
            case '"': out << "\\\""; break;
            case '\\': out << "\\\\"; break;
            case '\n': out << "\\n"; break;
            case '\r': out << "\\r"; break;
            case '\t': out << "\\t"; break;
            default:
                // Where char is signed, UTF-8 bytes are negative; without the cast they would pass
                // this test and be escaped instead of copied through unchanged.
                if (static_cast<unsigned char>(c) < 0x20) {
                    char escaped[8];
                    std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
                    out << escaped;
                } else {
                    out << c;
                }
        }
    }
    out << '"';
}

// JSON has no NaN or infinity, so those become null. Whole numbers below 1e15 print in full, where
// %.9g would turn 1234567890 into 1.23456789e+09; others keep nine significant digits.
void writeNumber(std::ostream &out, double number) {
    if (!std::isfinite(number)) {
        out << "null";
    } else if (number == std::floor(number) && std::fabs(number) < 1e15) {
        out << static_cast<long long>(number);
    } else {
        char text[32];
        std::snprintf(text, sizeof text, "%.9g", number);
        out << text;
    }
}

}  // namespace

// The indent is the column of the closing bracket; elements sit two further in. The opening line
// is not padded, because the caller has already written the padding or key before it, and no
// newline follows the value.
void Json::write(std::ostream &out, int indent) const {
    const std::string pad(static_cast<size_t>(indent) + 2, ' ');
    const std::string closePad(static_cast<size_t>(indent), ' ');
    if (std::holds_alternative<std::monostate>(value_)) {
        out << "null";
    } else if (const double *number = std::get_if<double>(&value_)) {
        writeNumber(out, *number);
    } else if (const bool *flag = std::get_if<bool>(&value_)) {
        out << (*flag ? "true" : "false");
    } else if (const std::string *text = std::get_if<std::string>(&value_)) {
        writeString(out, *text);
    } else if (const Array *array = std::get_if<Array>(&value_)) {
        if (array->empty()) {
            out << "[]";
            return;
        }
        out << "[\n";
        for (size_t i = 0; i < array->size(); i++) {
            out << pad;
            (*array)[i].write(out, indent + 2);
            out << (i + 1 < array->size() ? ",\n" : "\n");
        }
        out << closePad << ']';
    } else {
        const Object &object = std::get<Object>(value_);
        if (object.empty()) {
            out << "{}";
            return;
        }
        out << "{\n";
        for (size_t i = 0; i < object.size(); i++) {
            out << pad;
            writeString(out, object[i].first);
            out << ": ";
            object[i].second.write(out, indent + 2);
            out << (i + 1 < object.size() ? ",\n" : "\n");
        }
        out << closePad << '}';
    }
}

TextTable::TextTable(std::vector<std::string> header) {
    // The header is row 0, so print() can rely on a first row being there.
    rows_.push_back(std::move(header));
}

void TextTable::addRow(std::vector<std::string> cells) {
    rows_.push_back(std::move(cells));
}

namespace {

// Display width: counts UTF-8 code points, not bytes.
size_t displayWidth(const std::string &text) {
    // UTF-8 continuation bytes have the form 10xxxxxx and are skipped: a two-byte character
    // followed by "s" is three bytes but counts as 2.
    return static_cast<size_t>(std::count_if(text.begin(), text.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
}

}  // namespace

void TextTable::print(std::ostream &out) const {
    std::vector<size_t> widths;
    for (const auto &row : rows_) {
        // Rows may differ in length; the widths grow to the longest row, and shorter rows simply
        // end early.
        widths.resize(std::max(widths.size(), row.size()), 0);
        for (size_t column = 0; column < row.size(); column++) {
            widths[column] = std::max(widths[column], displayWidth(row[column]));
        }
    }
    auto printRow = [&](const std::vector<std::string> &row) {
        for (size_t column = 0; column < row.size(); column++) {
            const std::string padding(widths[column] - displayWidth(row[column]), ' ');
            if (column == 0) {
                out << row[column] << padding;
            } else {
                out << "  " << padding << row[column];
            }
        }
        out << '\n';
    };
    printRow(rows_.front());
    size_t total = 0;
    for (size_t width : widths) {
        total += width + 2;
    }
    // The loop adds a two-space gap for each column, but gaps lie only between them: widths 5 and
    // 7 sum to 14, and the rule is 12 long.
    out << std::string(total - 2, '-') << '\n';
    for (size_t i = 1; i < rows_.size(); i++) {
        printRow(rows_[i]);
    }
}

std::string fixed(double value, int decimals) {
    std::ostringstream text;
    text << std::fixed << std::setprecision(decimals) << value;
    return text.str();
}

// Rounds to the nearest integer, halves away from zero. The sign is kept apart from the digits so
// that it does not shift the grouping.
std::string grouped(double value) {
    const long long whole = std::llround(value);
    const std::string digits = std::to_string(whole < 0 ? -whole : whole);
    std::string text = whole < 0 ? "-" : "";
    for (size_t i = 0; i < digits.size(); i++) {
        // A comma goes in where the digits still to come are a multiple of three: in 12345 that is
        // at i = 2, giving "12,345".
        if (i != 0 && (digits.size() - i) % 3 == 0) {
            text += ',';
        }
        text += digits[i];
    }
    return text;
}

std::string percent(double fraction, int decimals) {
    return fixed(fraction * 100.0, decimals) + " %";
}

}  // namespace bench
