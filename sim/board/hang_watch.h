// The hang watch: follows the ROM queries the firmware polls (an operation
// and its arguments, answering 0 until something changes). A query spun on
// lets simulated time skip to the moment its answer changes; one that has
// answered 0 for the hang timeout is a firmware that waits forever.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "chip/clock.h"

namespace boardsim {

struct RomCall;
struct RomOperation;

class HangWatch {
public:
    // A query asked again within this many instructions, with no other ROM
    // operation in between, is being spun on.
    static constexpr uint64_t kSpinInstructions = 32;
    // How many distinct queries the watch follows at once.
    static constexpr size_t kSlots = 8;

    struct Verdict {
        enum class Kind {
            Goes,    // the firmware goes on; time stays where it is
            SkipTo,  // the firmware goes on at `at` (the spinning is skipped)
            Hang,    // the query has answered 0 since `at`, for the timeout
        };
        Kind kind = Kind::Goes;
        Picos at = 0;
    };

    explicit HangWatch(Picos timeout) : timeout_(timeout) {}

    // `call` answered `answer` at `now`; the answer changes by itself at
    // `changesAt` (kNever: never). `romCalls` counts the ROM operations so
    // far (this one included) and `instructions` the firmware's.
    Verdict polled(const RomCall &call, uint32_t answer, Picos changesAt, Picos now,
                   uint64_t romCalls, uint64_t instructions);

private:
    // The query: the operation and the arguments it takes; what else the
    // argument registers hold does not matter (they are 0 in the key).
    struct Key {
        const RomOperation *operation = nullptr;
        std::array<uint32_t, 4> args{};
        // Word by word, in line: every poll compares a few keys.
        bool operator==(const Key &other) const {
            return operation == other.operation && args[0] == other.args[0] && args[1] == other.args[1] &&
                   args[2] == other.args[2] && args[3] == other.args[3];
        }
    };

    Picos timeout_;
    // Since when each query has answered 0: the most recently asked ones,
    // so any guest keeps this bounded.
    struct Watch {
        Key key;
        Picos since;
        uint64_t asked;  // romCalls at the last ask
    };
    std::vector<Watch> watches_;
    // The last query asked: spinning on it is what time may skip over.
    struct LastQuery {
        Key key{};
        uint64_t romCall = 0;       // romCalls when it was asked
        uint64_t instructions = 0;  // instructions by then
    } last_;
    // Return addresses of queries seen spinning (0: none yet).
    std::array<uint32_t, 16> spinSites_{};
    size_t nextSpinSite_ = 0;
};

}  // namespace boardsim
