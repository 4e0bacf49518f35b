// The board's history, for running backwards under a debugger.
//
// The board is deterministic: the same image, options and inputs give the
// same run, instruction for instruction. A position (Board::position()) is
// how many instructions and ROM operations have run. The history keeps
// snapshots of the whole board (Board::Snapshot) as the run goes, and gets
// to any earlier position by restoring the nearest snapshot at or before it
// and running forward again. What comes from outside is not run again: each
// outside input (bytes on UART0's receive line, a control-port command, the
// debugger's writes to memory and registers) is followed at once by a
// snapshot that holds it, and a run that gets to that position goes on from
// that snapshot. Where the debugger single-stepped, the replay steps too,
// since a step sees time advance one instruction at a time.
//
// While the board is somewhere in the past it replays: its UART0 bytes are
// not sent again, no host input is taken, and the end of the history (the
// head) is a snapshot too, from which the run goes on live.
//
// The snapshots' memory is bounded: past the limit, every other snapshot in
// the older half goes (never the first one or one that holds an input),
// and once none can go, the oldest does and the history starts later.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "board/board.h"

namespace boardsim {

class History {
public:
    static constexpr size_t kDefaultLimitBytes = size_t{256} << 20;  // 256 MiB
    // Instructions between two snapshots of a live run (one is taken at
    // most once a slice; a slice is at most Board::kChunkInstructions).
    static constexpr uint64_t kSpacing = 100000;

    // The debugger's breakpoints and watchpoints: `arm(false)` takes them
    // out of the core for a run that is only to get somewhere, `arm(true)`
    // puts them back; `breakpoints` are their addresses.
    struct Points {
        std::function<void(bool on)> arm;
        const std::set<uint32_t> *breakpoints = nullptr;
    };

    // Why a run through the history stopped.
    struct Stop {
        enum class Kind { None, Breakpoint, Watchpoint, Begin, Ended };
        Kind kind = Kind::None;
        uint32_t dataAddress = 0;
        Cpu::WatchKind watch = Cpu::WatchKind::Write;
    };

    explicit History(Board &board, size_t limitBytes = kDefaultLimitBytes);

    // The first snapshot: the board as it starts (Board::begin()), before
    // its first slice. Until then the history is empty and writes are no
    // inputs.
    void start();
    bool started() const { return !snapshots_.empty(); }
    // After a slice of the live run that began at `from` (`step`: one
    // instruction): the step is noted and, when due or after an input, a
    // snapshot taken.
    void afterLive(uint64_t from, bool step);
    // The debugger changed memory or registers. In the past, the history
    // after now is dropped first (the run goes on live from here, with the
    // change).
    void beforeWrite();
    void afterWrite();

    bool replaying() const { return head_ != nullptr; }
    // The board's run was replaced (a reset): the history starts again.
    void clear();

    // Backwards: one instruction (`step`), or to the latest breakpoint or
    // watchpoint hit before now. At the start of the history: Kind::Begin.
    // A watchpoint's stop backwards is before the instruction that made the
    // access, with that instruction at pc.
    Stop reverse(bool step, const Points &points);
    // Forward while replaying: one instruction, or one bounded leg towards
    // a hit or the head. Kind::None with !replaying(): the head was reached
    // and the run is live again; Kind::None while replaying: not there yet.
    Stop forward(bool step, const Points &points);

    // Positions the board can go back to, and what it costs.
    uint64_t begin() const;
    uint64_t end() const;  // the head
    size_t bytes() const { return bytes_; }
    size_t limitBytes() const { return limitBytes_; }
    size_t snapshots() const { return snapshots_.size(); }
    Picos beginTime() const;
    Picos endTime() const;
    std::string describe() const;  // `monitor history`

private:
    using SnapshotPtr = std::shared_ptr<const Board::Snapshot>;
    struct Entry {
        SnapshotPtr snapshot;
        bool input = false;  // holds an outside input: never thinned
    };
    struct Hit {
        uint64_t position = 0;  // where the run stopped (after a watched access)
        uint64_t before = 0;    // where a stop backwards lands (before that access)
        Stop stop;
    };

    void take(bool input);
    void thin();
    void enterPast();  // keeps the head before the first step back
    void restoreHead();
    // The latest snapshot at or before `position`.
    const Entry &nearest(uint64_t position) const;
    // The first snapshot after `position` that holds an input.
    const Entry *inputAfter(uint64_t position) const;
    // The first position at or after `position` where the live run stepped.
    std::optional<uint64_t> steppedFrom(uint64_t position) const;
    // Runs on from where the board is to `target` (never past the head),
    // as the history went. With `hits`, each breakpoint and watchpoint hit
    // on the way is added; with `stopAtHit` the run ends at the first.
    // False when the run ended (the head's state came from a run end).
    //
    // A stop inside a block is a code hook, which the engine does not run
    // for an instruction an IT block skips. A target on such an instruction
    // is taken to the nearest one before it (`Round::Down`) or after it
    // (`Round::Up`): the IT block is one step then.
    enum class Leg { Reached, Hit, Ended, Going };
    enum class Round { Exact, Down, Up };
    Leg runTo(uint64_t target, const Points &points, std::vector<Hit> *hits, bool stopAtHit,
              bool bounded, Round round = Round::Exact);
    // The instruction `instructions` on from pc, or the nearest one a stop
    // can be made at, as `round` says (0: pc itself).
    uint64_t stoppable(uint32_t pc, uint64_t instructions, Round round) const;
    void goTo(uint64_t position, Round round = Round::Exact);
    uint32_t addressAfter(uint32_t pc, uint64_t instructions) const;
    std::optional<Hit> hitAfterStop(const Points &points) const;

    Board &board_;
    size_t limitBytes_;
    std::deque<Entry> snapshots_;  // by position
    size_t bytes_ = 0;
    uint64_t lastInputs_ = 0;
    SnapshotPtr head_;  // set while in the past
    std::string ended_;
    // The position of the snapshot the board was last made (restored or
    // taken): a run that comes to an input's position from elsewhere takes
    // the input's snapshot.
    uint64_t restoredAt_ = 0;
    void restore(const Board::Snapshot &snapshot);  // how a replay's run ended, for the diagnosis
    // Positions the live run single-stepped from, as [begin, end) runs.
    std::vector<std::pair<uint64_t, uint64_t>> stepped_;
};

}  // namespace boardsim
