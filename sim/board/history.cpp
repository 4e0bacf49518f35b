#include "board/history.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <unordered_set>

#include "board/faults.h"

namespace boardsim {

namespace {

// A run through the history is one slice at a time; a search that never
// gets anywhere is a fault of the board, not a wait.
constexpr unsigned kMaxIdleSlices = 64;

double mib(size_t bytes) { return static_cast<double>(bytes) / (1 << 20); }

}  // namespace

History::History(Board &board, size_t limitBytes) : board_(board), limitBytes_(limitBytes) {}

void History::start() {
    board_.begin();
    take(true);
}

void History::clear() {
    snapshots_.clear();
    stepped_.clear();
    head_.reset();
    bytes_ = 0;
    board_.setReplaying(false);
}

uint64_t History::begin() const { return snapshots_.empty() ? 0 : snapshots_.front().snapshot->position; }

uint64_t History::end() const { return head_ ? head_->position : board_.position(); }

Picos History::beginTime() const { return snapshots_.empty() ? 0 : snapshots_.front().snapshot->clock.now(); }

Picos History::endTime() const { return head_ ? head_->clock.now() : board_.clock().now(); }

void History::take(bool input) {
    const Board::Snapshot *previous = snapshots_.empty() ? nullptr : snapshots_.back().snapshot.get();
    SnapshotPtr snapshot = board_.save(previous);
    lastInputs_ = board_.inputCount();
    restoredAt_ = snapshot->position;  // the board is this snapshot
    if (previous && previous->position == snapshot->position) {
        // The later state at the same position (after an input) stands for it.
        input = input || snapshots_.back().input;
        bytes_ -= std::min(bytes_, snapshots_.back().snapshot->ownBytes);
        snapshots_.pop_back();
    }
    bytes_ += snapshot->ownBytes;
    snapshots_.push_back({std::move(snapshot), input});
    if (bytes_ > limitBytes_) thin();
}

void History::thin() {
    while (bytes_ > limitBytes_ && snapshots_.size() > 2) {
        // Every other snapshot of the older half, keeping the first and
        // those that hold an input.
        const size_t half = snapshots_.size() / 2;
        std::deque<Entry> kept;
        bool drop = false;
        bool dropped = false;
        for (size_t i = 0; i < snapshots_.size(); ++i) {
            if (i > 0 && i < half && !snapshots_[i].input) {
                drop = !drop;
                if (drop) {
                    dropped = true;
                    continue;
                }
            }
            kept.push_back(std::move(snapshots_[i]));
        }
        snapshots_ = std::move(kept);
        if (!dropped) snapshots_.pop_front();  // the history starts later
        // What the snapshots hold now, shared pages once.
        std::unordered_set<const void *> pages;
        bytes_ = 0;
        for (const Entry &entry : snapshots_) {
            const Board::Snapshot &s = *entry.snapshot;
            bytes_ += sizeof(Board::Snapshot) + s.core.size() + s.devices.size();
            for (const auto *list : {&s.flash, &s.sram}) {
                for (const auto &page : *list) pages.insert(page.get());
            }
        }
        bytes_ += pages.size() * Board::Snapshot::kPageBytes;
    }
    // Steps from before the history's start are of no use any more.
    const uint64_t first = begin();
    std::erase_if(stepped_, [first](const auto &run) { return run.second <= first; });
}

void History::afterLive(uint64_t from, bool step) {
    if (step && board_.position() > from) {
        if (!stepped_.empty() && stepped_.back().second == from) {
            stepped_.back().second = from + 1;
        } else {
            stepped_.emplace_back(from, from + 1);
        }
    }
    if (board_.inputCount() != lastInputs_) {
        take(true);
    } else if (snapshots_.empty() || board_.position() >= snapshots_.back().snapshot->position + kSpacing) {
        take(false);
    }
}

void History::beforeWrite() {
    if (!head_ || snapshots_.empty()) return;
    // A change in the past starts a new future: the recorded one goes.
    const uint64_t now = board_.position();
    while (!snapshots_.empty() && snapshots_.back().snapshot->position > now) {
        bytes_ -= std::min(bytes_, snapshots_.back().snapshot->ownBytes);
        snapshots_.pop_back();
    }
    std::erase_if(stepped_, [now](const auto &run) { return run.first >= now; });
    for (auto &run : stepped_) run.second = std::min(run.second, now);
    head_.reset();
    board_.setReplaying(false);
}

void History::afterWrite() {
    if (!snapshots_.empty()) take(true);
}

void History::enterPast() {
    if (head_) return;
    head_ = board_.save(snapshots_.empty() ? nullptr : snapshots_.back().snapshot.get());
    board_.setReplaying(true);
}

void History::restore(const Board::Snapshot &snapshot) {
    board_.restore(snapshot);
    restoredAt_ = snapshot.position;
}

void History::restoreHead() {
    if (!head_) return;
    restore(*head_);
    // The head stays as the newest snapshot, for the next step back.
    const uint64_t position = head_->position;
    if (snapshots_.empty() || snapshots_.back().snapshot->position < position) {
        bytes_ += head_->ownBytes;
        snapshots_.push_back({head_, false});
    }
    head_.reset();
    board_.setReplaying(false);
}

const History::Entry &History::nearest(uint64_t position) const {
    // The last one at or before `position`: at equal positions, the later
    // state.
    auto after = std::upper_bound(snapshots_.begin(), snapshots_.end(), position,
                                  [](uint64_t p, const Entry &e) { return p < e.snapshot->position; });
    if (after == snapshots_.begin()) throw std::logic_error("a position before the history");
    return *std::prev(after);
}

const History::Entry *History::inputAfter(uint64_t position) const {
    auto after = std::upper_bound(snapshots_.begin(), snapshots_.end(), position,
                                  [](uint64_t p, const Entry &e) { return p < e.snapshot->position; });
    for (; after != snapshots_.end(); ++after) {
        if (after->input) return &*after;
    }
    return nullptr;
}

std::optional<uint64_t> History::steppedFrom(uint64_t position) const {
    auto run = std::upper_bound(stepped_.begin(), stepped_.end(), position,
                                [](uint64_t p, const auto &r) { return p < r.second; });
    if (run == stepped_.end()) return std::nullopt;
    return std::max(run->first, position);
}

uint32_t History::addressAfter(uint32_t pc, uint64_t instructions) const {
    for (uint64_t i = 0; i < instructions; ++i) {
        uint16_t first = 0;
        board_.cpu().readMemory(pc, std::span(reinterpret_cast<uint8_t *>(&first), 2));
        pc += isThumb32(first) ? 4 : 2;
    }
    return pc;
}

std::optional<History::Hit> History::hitAfterStop(const Points &points) const {
    const Cpu &cpu = board_.cpu();
    const Cpu::DebugStop &debug = cpu.debugStop();
    if (debug.kind == Cpu::DebugStop::Kind::Watchpoint) {
        // The access's instruction has completed: it is the one before.
        Hit hit;
        hit.position = board_.position();
        hit.before = hit.position - 1;
        hit.stop.kind = Stop::Kind::Watchpoint;
        hit.stop.dataAddress = debug.dataAddress;
        hit.stop.watch = debug.watch;
        return hit;
    }
    if (points.breakpoints && points.breakpoints->count(cpu.reg(Reg::PC))) {
        Hit hit;
        hit.position = hit.before = board_.position();
        hit.stop.kind = Stop::Kind::Breakpoint;
        return hit;
    }
    return std::nullopt;
}

uint64_t History::stoppable(uint32_t pc, uint64_t instructions, Round round) const {
    if (round == Round::Exact) return instructions;
    // Which of the instructions from pc an IT block makes conditional.
    constexpr unsigned kPastTarget = 5;  // an IT block covers at most 4
    std::vector<bool> conditional;
    unsigned itLeft = 0;
    for (uint64_t i = 0; i <= instructions + kPastTarget; ++i) {
        uint16_t first = 0;
        board_.cpu().readMemory(pc, std::span(reinterpret_cast<uint8_t *>(&first), 2));
        conditional.push_back(itLeft > 0);
        if (itLeft > 0) --itLeft;
        if (const unsigned length = itBlockLength(first)) itLeft = length;
        pc += isThumb32(first) ? 4 : 2;
    }
    uint64_t at = instructions;
    if (round == Round::Down) {
        while (at > 0 && conditional[at]) --at;
    } else {
        while (at + 1 < conditional.size() && conditional[at]) ++at;
    }
    return at;
}

History::Leg History::runTo(uint64_t target, const Points &points, std::vector<Hit> *hits,
                            bool stopAtHit, bool bounded, Round round) {
    const uint64_t from = board_.position();
    Cpu &cpu = board_.cpu();
    auto note = [&](const std::optional<Hit> &hit) {
        if (!hit || !hits) return false;
        // A breakpoint the run starts on is stepped over, as a live run does.
        if (stopAtHit && hit->stop.kind == Stop::Kind::Breakpoint && hit->position == from) return false;
        if (!hits->empty() && hits->back().position == hit->position &&
            hits->back().stop.kind == hit->stop.kind) {
            return false;
        }
        hits->push_back(*hit);
        return true;
    };
    if (hits && !stopAtHit && board_.position() < target) {
        // The core runs the breakpoint it starts on; it is a hit all the same.
        if (points.breakpoints && points.breakpoints->count(cpu.reg(Reg::PC))) {
            Hit hit;
            hit.position = hit.before = board_.position();
            hit.stop.kind = Stop::Kind::Breakpoint;
            note(hit);
        }
    }
    bool blockToSplit = false;
    unsigned idle = 0;
    while (true) {
        uint64_t now = board_.position();
        const Entry *input = inputAfter(now == restoredAt_ ? now : now - 1);
        if (input && input->snapshot->position == now && now != restoredAt_) {
            // Here the live run took an input: the run goes on from the
            // snapshot that holds it.
            restore(*input->snapshot);
            blockToSplit = false;
            input = inputAfter(now);
        }
        if (now >= target) return Leg::Reached;
        std::optional<uint64_t> step = steppedFrom(now);
        if (input && (!step || input->snapshot->position < *step)) step.reset();
        const uint64_t inputAt = input ? input->snapshot->position : std::numeric_limits<uint64_t>::max();
        std::optional<RunResult> result;
        if (step && *step == now) {
            // The live run stepped here: so does the replay.
            board_.setPositionLimit(std::nullopt);
            result = board_.runSlice(true);
            blockToSplit = false;
        } else {
            uint64_t next = std::min({target, step.value_or(std::numeric_limits<uint64_t>::max()), inputAt});
            uint32_t split = 0;
            bool added = false;
            if (blockToSplit) {
                // The block at pc passes `next`: it runs with a stop inside,
                // as a breakpoint there would stop it. (A step the live run
                // made from inside an IT block started where a hook ran.)
                const uint32_t pc = cpu.reg(Reg::PC);
                if (next == target && next != inputAt) {
                    const uint64_t at = stoppable(pc, next - now, round);
                    if (at == 0) return Leg::Reached;  // as near as a stop gets
                    next = target = now + at;
                }
                split = addressAfter(pc, next - now);
                added = cpu.addBreakpoint(split);
                board_.passOnce(pc);
            }
            board_.setPositionLimit(next);
            result = board_.runSlice(false);
            if (added) cpu.removeBreakpoint(split);
            board_.passOnce(1);  // an exception taken first: the block did not run
            blockToSplit = board_.limitReached() && board_.position() < next;
            board_.setPositionLimit(std::nullopt);
        }
        if (result) {
            ended_ = result->diagnosis;
            return Leg::Ended;
        }
        const bool hit = board_.position() <= target && note(hitAfterStop(points));
        if (hit && stopAtHit) return Leg::Hit;
        if (board_.position() == now) {
            if (++idle > kMaxIdleSlices) throw std::runtime_error("the replay makes no progress");
        } else {
            idle = 0;
            if (bounded) return board_.position() >= target ? Leg::Reached : Leg::Going;
        }
    }
}

void History::goTo(uint64_t position, Round round) {
    if (head_ && position >= head_->position) {
        restoreHead();
        enterPast();
        return;
    }
    restore(*nearest(position).snapshot);
    const Points none;
    if (runTo(position, none, nullptr, false, false, round) == Leg::Ended) {
        throw std::runtime_error("the replay ended before the history did: " + ended_);
    }
}

History::Stop History::reverse(bool step, const Points &points) {
    const uint64_t now = board_.position();
    Stop stop;
    if (now <= begin()) {
        stop.kind = Stop::Kind::Begin;
        return stop;
    }
    enterPast();
    if (points.arm) points.arm(false);
    if (step) {
        goTo(now - 1, Round::Down);
        if (points.arm) points.arm(true);
        return stop;
    }
    // Backwards through the snapshots, each stretch run forward with the
    // breakpoints and watchpoints in: the latest hit before now wins.
    size_t index = static_cast<size_t>(&nearest(now - 1) - &snapshots_.front());
    uint64_t stretchEnd = now;
    while (true) {
        const Entry &from = snapshots_[index];
        if (from.snapshot->position < stretchEnd) {
            restore(*from.snapshot);
            if (points.arm) points.arm(true);
            std::vector<Hit> hits;
            const Leg leg = runTo(stretchEnd, points, &hits, false, false);
            if (points.arm) points.arm(false);
            if (leg == Leg::Ended) throw std::runtime_error("the replay ended before the history did: " + ended_);
            // Hits come in the order of the run: the latest before now.
            const auto last = std::find_if(hits.rbegin(), hits.rend(), [now](const Hit &hit) { return hit.before < now; });
            if (last != hits.rend()) {
                // A stop inside an IT block is made at its IT instruction.
                goTo(last->before, Round::Down);
                if (points.arm) points.arm(true);
                return last->stop;
            }
        }
        if (index == 0) break;
        stretchEnd = from.snapshot->position;
        --index;
    }
    goTo(begin());
    if (points.arm) points.arm(true);
    stop.kind = Stop::Kind::Begin;
    return stop;
}

History::Stop History::forward(bool step, const Points &points) {
    Stop stop;
    if (!head_) return stop;
    const uint64_t now = board_.position();
    if (step) {
        if (points.arm) points.arm(false);
        const Leg leg = now + 1 >= head_->position
                            ? Leg::Ended
                            : runTo(now + 1, Points{}, nullptr, false, false, Round::Up);
        if (points.arm) points.arm(true);
        if (leg == Leg::Ended || board_.position() >= head_->position) restoreHead();
        return stop;
    }
    std::vector<Hit> hits;
    switch (runTo(head_->position, points, &hits, true, true)) {
        case Leg::Hit: return hits.back().stop;
        case Leg::Going: return stop;
        case Leg::Reached:
        case Leg::Ended: restoreHead(); return stop;
    }
    return stop;
}

std::string History::describe() const {
    char text[512];
    const uint64_t first = begin();
    const uint64_t last = end();
    const uint64_t now = board_.position();
    std::snprintf(text, sizeof text,
                  "history: back to %.6f s simulated (position %llu), up to %.6f s (position %llu): "
                  "%.6f s, %llu instructions and ROM operations\n"
                  "%zu snapshots, %.1f MiB of the %.1f MiB limit (--history-limit)\n"
                  "now at %.6f s (position %llu), %s\n",
                  toSeconds(beginTime()), static_cast<unsigned long long>(first), toSeconds(endTime()),
                  static_cast<unsigned long long>(last), toSeconds(endTime() - beginTime()),
                  static_cast<unsigned long long>(last - first), snapshots_.size(), mib(bytes_),
                  mib(limitBytes_), toSeconds(board_.clock().now()),
                  static_cast<unsigned long long>(now),
                  head_ ? "replaying the history (forward runs follow it, then go on live)" : "live");
    return text;
}

}  // namespace boardsim
