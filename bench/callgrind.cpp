#include "callgrind.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <fstream>
#include <optional>
#include <string_view>
#include <stdexcept>
#include <unordered_map>
#include <vector>

namespace bench {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::string_view trim(std::string_view text) {
    while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
    while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
    return text;
}

std::vector<std::string_view> words(std::string_view text) {
    std::vector<std::string_view> out;
    size_t at = 0;
    while (at < text.size()) {
        while (at < text.size() && isSpace(text[at])) ++at;
        const size_t begin = at;
        while (at < text.size() && !isSpace(text[at])) ++at;
        if (at > begin) out.push_back(text.substr(begin, at - begin));
    }
    return out;
}

// A Number of the format: decimal digits, or "0x" and hex digits.
std::optional<uint64_t> number(std::string_view text) {
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
        base = 16;
    }
    uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// A subposition: a Number, "+" or "-" and a Number, or "*".
bool isSubposition(std::string_view text) {
    if (text == "*") return true;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) text.remove_prefix(1);
    return number(text).has_value();
}

// "f'2": the name of a recursion level callgrind separated.
bool hasRecursionMark(const std::string &name) {
    const size_t mark = name.rfind('\'');
    if (mark == std::string::npos || mark + 1 == name.size()) return false;
    return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(mark) + 1, name.end(),
                       [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; });
}

// The part of a function the compiler moved out of its way (code that
// rarely runs): reached from the function itself, so the function's
// inclusive cost holds it, and asking for the function means the rest.
bool isColdPart(const std::string &name) { return name.ends_with(" [clone .cold]"); }

class Reader {
public:
    explicit Reader(std::string event) : event_(std::move(event)) {}

    void line(std::string_view text);
    void finish();
    std::map<std::string, CallgrindFunction> functions;
    uint64_t total = 0;

private:
    [[noreturn]] void fail(const std::string &problem) const { failAt(lineNumber_, problem); }
    [[noreturn]] static void failAt(size_t line, const std::string &problem) {
        throw std::runtime_error("callgrind output, line " + std::to_string(line) + ": " + problem);
    }
    void header(std::string_view key, std::string_view value);
    void specification(std::string_view key, std::string_view value);
    void costLine(std::string_view text);
    void endPart();
    std::string functionName(std::string_view value);

    std::string event_;
    size_t lineNumber_ = 0;
    std::optional<size_t> eventColumn_;  // among the costs, after the subpositions
    size_t subpositions_ = 1;            // "positions:", "line" when not given
    std::unordered_map<uint64_t, std::string> functionIds_;  // fn=, cfn= (and jfn=) share them
    std::optional<std::string> function_;
    std::optional<std::string> callee_;  // cfn= since the last fn=
    std::optional<uint64_t> callCount_;  // a calls= line waiting for its cost line
    std::map<std::string, uint64_t> callCosts_;  // per caller: its calls to others
    uint64_t partCost_ = 0;                // the cost lines of the part so far
    std::optional<uint64_t> partTotals_;  // its "totals:", when given
    size_t partTotalsLine_ = 0;
};

void Reader::line(std::string_view text) {
    ++lineNumber_;
    text = trim(text);
    if (callCount_ && (text.empty() || !isSubposition(words(text).front()))) {
        fail("a calls= line must be followed by its cost line");
    }
    if (text.empty() || text.front() == '#') return;
    if (isSubposition(words(text).front())) {
        costLine(text);
        return;
    }
    size_t key = 0;
    while (key < text.size() && std::islower(static_cast<unsigned char>(text[key]))) ++key;
    if (key > 0 && key < text.size() && text[key] == '=') {
        specification(text.substr(0, key), trim(text.substr(key + 1)));
    } else if (key > 0 && key < text.size() && text[key] == ':') {
        header(text.substr(0, key), trim(text.substr(key + 1)));
    } else {
        fail("not a line of the format: \"" + std::string(text) + "\"");
    }
}

void Reader::header(std::string_view key, std::string_view value) {
    const std::vector<std::string_view> names = words(value);
    if (key == "events") {
        const auto at = std::find(names.begin(), names.end(), event_);
        if (at == names.end()) fail("no event " + event_ + " in \"events: " + std::string(value) + "\"");
        eventColumn_ = static_cast<size_t>(at - names.begin());
    } else if (key == "positions") {
        if (names.empty()) fail("\"positions:\" names no subposition");
        subpositions_ = names.size();
    } else if (key == "totals") {
        if (!eventColumn_) fail("\"totals:\" before \"events:\"");
        uint64_t totals = 0;  // a count left off is zero, as on a cost line
        if (*eventColumn_ < names.size()) {
            const std::optional<uint64_t> parsed = number(names[*eventColumn_]);
            if (!parsed) fail("not a count in \"totals:\"");
            totals = *parsed;
        }
        partTotals_ = totals;
        partTotalsLine_ = lineNumber_;
    } else if (key == "part") {
        endPart();
    }
    // Every other header line (version, creator, cmd, desc, summary, ...) says
    // nothing about the costs.
}

// "(id) name", "(id)" or "name".
std::string Reader::functionName(std::string_view value) {
    if (value.size() < 2 || value[0] != '(' || !std::isdigit(static_cast<unsigned char>(value[1]))) {
        if (value.empty()) fail("a function with no name");
        return std::string(value);
    }
    const size_t close = value.find(')');
    const std::optional<uint64_t> id =
        close == std::string_view::npos ? std::nullopt : number(value.substr(1, close - 1));
    if (!id) fail("a malformed name id in \"" + std::string(value) + "\"");
    const std::string_view name = trim(value.substr(close + 1));
    if (!name.empty()) {
        functionIds_[*id] = std::string(name);
        return std::string(name);
    }
    const auto known = functionIds_.find(*id);
    if (known == functionIds_.end()) fail("function id (" + std::to_string(*id) + ") used before it is named");
    return known->second;
}

void Reader::specification(std::string_view key, std::string_view value) {
    if (key == "fn") {
        function_ = functionName(value);
        callee_.reset();
    } else if (key == "cfn") {
        callee_ = functionName(value);
    } else if (key == "jfn") {
        functionName(value);  // a jump's target: only its id matters here
    } else if (key == "calls") {
        const std::vector<std::string_view> fields = words(value);
        const std::optional<uint64_t> count = fields.empty() ? std::nullopt : number(fields[0]);
        if (!count) fail("no call count in \"calls=" + std::string(value) + "\"");
        if (!function_) fail("a calls= line outside any function (no fn= before it)");
        if (!callee_) fail("a calls= line with no cfn= since its fn=");
        callCount_ = *count;
    }
    // ob=, fl=, fi=, fe=, cob=, cfi=, cfl=, jfi=, jump=, jcnd= place costs
    // in objects and files, or record jumps: no cost of their own.
}

void Reader::costLine(std::string_view text) {
    if (!eventColumn_) fail("a cost line before \"events:\"");
    const std::vector<std::string_view> fields = words(text);
    if (fields.size() < subpositions_) fail("fewer subpositions than \"positions:\" names");
    for (size_t i = 0; i < fields.size(); ++i) {
        if (i < subpositions_ ? !isSubposition(fields[i]) : !number(fields[i])) {
            fail("not a cost line: \"" + std::string(text) + "\"");
        }
    }
    const size_t column = subpositions_ + *eventColumn_;
    const uint64_t cost = column < fields.size() ? *number(fields[column]) : 0;  // missing: zero
    if (callCount_) {
        const uint64_t count = *callCount_;
        callCount_.reset();
        if (*callee_ == *function_) return;  // recursion: its cost is on the function's own lines
        functions[*function_];  // a caller whose own lines may all come later, or never
        callCosts_[*function_] += cost;
        functions[*callee_].calls += count;
        return;
    }
    total += cost;
    partCost_ += cost;
    if (function_) functions[*function_].self += cost;
}

// Each part's "totals:" is the sum of its own cost lines.
void Reader::endPart() {
    if (partTotals_ && *partTotals_ != partCost_) {
        failAt(partTotalsLine_, "the part's cost lines add up to " + std::to_string(partCost_) + ", its \"totals:\" says " +
             std::to_string(*partTotals_));
    }
    partCost_ = 0;
    partTotals_.reset();
}

void Reader::finish() {
    ++lineNumber_;
    if (callCount_) fail("the file ends after a calls= line, before its cost line");
    if (!eventColumn_) fail("no \"events:\" line: not a callgrind output");
    endPart();
    for (auto &[name, function] : functions) {
        const auto calls = callCosts_.find(name);
        function.inclusive = function.self + (calls == callCosts_.end() ? 0 : calls->second);
    }
}

}  // namespace

CallgrindProfile CallgrindProfile::parse(std::istream &in, const std::string &event) {
    Reader reader(event);
    std::string text;
    while (std::getline(in, text)) reader.line(text);
    reader.finish();
    CallgrindProfile profile;
    profile.functions_ = std::move(reader.functions);
    profile.total_ = reader.total;
    return profile;
}

CallgrindProfile CallgrindProfile::read(const std::string &path, const std::string &event) {
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot read callgrind output " + path);
    try {
        return parse(in, event);
    } catch (const std::runtime_error &error) {
        throw std::runtime_error(path + ": " + error.what());
    }
}

const CallgrindFunction &CallgrindProfile::function(const std::string &name) const {
    const auto exact = functions_.find(name);
    if (exact != functions_.end()) return exact->second;
    const std::string withParameters = name + "(";
    std::vector<std::map<std::string, CallgrindFunction>::const_iterator> found;
    for (auto at = functions_.begin(); at != functions_.end(); ++at) {
        if (at->first.starts_with(withParameters) && !hasRecursionMark(at->first) && !isColdPart(at->first)) {
            found.push_back(at);
        }
    }
    if (found.size() == 1) return found.front()->second;
    if (found.empty()) throw std::runtime_error("no function " + name + " in the callgrind output");
    std::string names;
    for (const auto &at : found) names += "\n  " + at->first;
    throw std::runtime_error("more than one function answers to " + name + ":" + names);
}

}  // namespace bench
