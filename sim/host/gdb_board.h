// The simulated board as the debugger's target: registers, memory,
// breakpoints and watchpoints on the core, bounded slices of the run, and a
// reset that builds the board afresh (devices included).
#pragma once

#include <functional>
#include <memory>
#include <ostream>
#include <set>
#include <tuple>
#include <vector>

#include "board/board.h"
#include "board/history.h"
#include "host/gdb_protocol.h"

namespace boardsim {

class BoardTarget : public gdb::Target {
public:
    // A board loaded and at reset; `makeBoard` builds the next one for a
    // reset (and points what posts tasks to the board at it: tasks posted to
    // the one before are run before it goes).
    using MakeBoard = std::function<std::unique_ptr<Board>()>;
    BoardTarget(MakeBoard makeBoard, std::ostream &diagnostics, std::ostream *trace,
                size_t historyLimitBytes = History::kDefaultLimitBytes);

    Board &board() { return *board_; }
    // The run's exit code once it has ended.
    std::optional<int> finished() const;
    // Removes every breakpoint and watchpoint (the debugger let go).
    void clearPoints();
    // While the core is halted: what was posted to the board (the control
    // port's commands) runs now.
    void runPosted() { board_->runPostedTasks(); }

    std::optional<uint64_t> readRegister(unsigned number) override;
    bool writeRegister(unsigned number, uint64_t value) override;
    bool readMemory(uint32_t address, std::span<uint8_t> out) override;
    bool writeMemory(uint32_t address, std::span<const uint8_t> bytes) override;
    bool setBreakpoint(uint32_t address, bool on) override;
    bool setWatchpoint(gdb::WatchKind kind, uint32_t address, uint32_t length, bool on) override;
    std::optional<gdb::StopEvent> resume(bool step) override;
    void reset() override;
    std::string time() override;
    bool setTrace(bool on) override;
    bool reversible() const override { return true; }
    gdb::StopEvent reverse(bool step) override;
    std::string history() override { return history_->describe(); }
    const History &recorded() const { return *history_; }

    bool eraseFlash(uint32_t address, uint32_t length) override;
    bool programFlash(uint32_t address, std::span<const uint8_t> bytes) override;


private:
    gdb::StopEvent endOfRun(const RunResult &result);
    bool writeRegisterNow(unsigned number, uint64_t value);
    History::Points points();
    std::optional<gdb::StopEvent> historyStop(const History::Stop &stop, bool step);
    // From the first erase or program on, flash_ holds the flash.
    void takeFlash();

    MakeBoard makeBoard_;
    std::unique_ptr<Board> board_;
    std::ostream &diagnostics_;
    std::ostream *trace_;  // where `monitor trace on` sends the trace
    std::optional<RunResult> result_;
    bool reported_ = false;
    bool afterWatch_ = false;  // the last stop was a watchpoint's
    // Flash as the debugger programmed it (empty: as the image left it),
    // kept over a reset.
    std::vector<uint8_t> flash_;
    std::set<uint32_t> breakpoints_;
    std::set<std::tuple<uint32_t, uint32_t, Cpu::WatchKind>> watchpoints_;
    size_t historyLimit_;
    bool reverseWatch_ = false;  // the last stop was a watchpoint's, backwards
    std::unique_ptr<History> history_;  // of the board_ there is now
};

}  // namespace boardsim
