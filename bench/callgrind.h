// Inclusive costs and call counts of functions, read from callgrind's own
// output file (valgrind's manual, "Callgrind Format Specification"): the
// figures callgrind_annotate --inclusive=yes prints, without depending on the
// layout of its text.
#pragma once

#include <cstdint>
#include <istream>
#include <map>
#include <string>

namespace bench {

struct CallgrindFunction {
    uint64_t self = 0;       // the event's count on the function's own cost lines
    uint64_t inclusive = 0;  // self, and what each call it makes to another function cost
    uint64_t calls = 0;      // calls made to it by other functions
};

// One callgrind output file, every part of it, for one event.
//
// A function is keyed by its name as callgrind writes it (demangled, with its
// parameter list); the same name under several objects or files is one
// function. A call from a function to itself (recursion callgrind did not
// separate) counts neither as a call nor in the inclusive cost, whose own
// lines already hold the inner activations. With recursion separated
// (callgrind's default, --separate-recs=2) the inner activations are named
// "f'2", "f'3", ...: "f" alone is the outermost one, which takes the deeper
// ones in through its calls to them. Mutual recursion that callgrind did not
// separate is counted twice, as in any flat call graph.
class CallgrindProfile {
public:
    // Throws std::runtime_error naming the line for anything that is not the
    // format, or when the cost lines do not add up to the file's "totals:".
    static CallgrindProfile parse(std::istream &in, const std::string &event = "Ir");
    static CallgrindProfile read(const std::string &path, const std::string &event = "Ir");

    // The sum of every cost line outside calls (every cost of the run).
    uint64_t total() const { return total_; }

    // The function `name`: its whole name as callgrind writes it, or the name
    // without its parameter list ("boardsim::Cpu::onBlock",
    // "boardsim::(anonymous namespace)::uartCharPut"), which stands for the
    // outermost activation. Throws std::runtime_error when no function or more
    // than one (overloads) answers to it.
    const CallgrindFunction &function(const std::string &name) const;

private:
    std::map<std::string, CallgrindFunction> functions_;
    uint64_t total_ = 0;
};

}  // namespace bench
