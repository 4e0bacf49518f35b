// Output of the benchmark run: text tables for the terminal and one JSON
// document with the same figures.
#pragma once

#include <ostream>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace bench {

// A JSON value: null, number, string, array or object (keys kept in order).
class Json {
public:
    Json() = default;
    Json(double number) : value_(number) {}
    Json(int number) : value_(static_cast<double>(number)) {}
    Json(unsigned number) : value_(static_cast<double>(number)) {}
    Json(long number) : value_(static_cast<double>(number)) {}
    Json(unsigned long number) : value_(static_cast<double>(number)) {}
    Json(long long number) : value_(static_cast<double>(number)) {}
    Json(unsigned long long number) : value_(static_cast<double>(number)) {}
    Json(bool flag) : value_(flag) {}
    Json(std::string text) : value_(std::move(text)) {}
    Json(const char *text) : value_(std::string(text)) {}

    static Json array();
    static Json object();

    // Appends to an array.
    Json &push(Json element);
    // Sets a member of an object, keeping first-insertion order.
    Json &set(const std::string &key, Json member);

    void write(std::ostream &out, int indent = 0) const;

private:
    using Array = std::vector<Json>;
    using Object = std::vector<std::pair<std::string, Json>>;
    std::variant<std::monostate, double, bool, std::string, Array, Object> value_;
};

// A plain text table: a header row, then rows, columns padded to fit. The
// first column is left-aligned, the others right-aligned.
class TextTable {
public:
    explicit TextTable(std::vector<std::string> header);
    void addRow(std::vector<std::string> cells);
    void print(std::ostream &out) const;

private:
    std::vector<std::vector<std::string>> rows_;
};

// Number formatting for the tables.
std::string fixed(double value, int decimals);
std::string grouped(double value);  // integer with thousands separators
std::string percent(double fraction, int decimals);

}  // namespace bench
