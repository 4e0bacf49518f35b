/*
 * Times the reverse-execution history on simulated boards built afresh from one image. The forward
 * runs give a wall time with and without recording, and their medians give the relative cost. Two
 * further recorded runs are then rewound, one by single steps and the other to a write watchpoint.
 * The forward runs go through runFor, which starts the history before the first slice and reports
 * each completed slice to it.
 */
#include "history.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <vector>

#include "board/board.h"
#include "board/history.h"

namespace bench {

namespace {

constexpr double kHistorySeconds = 10;
constexpr double kContinueSeconds = 5;
constexpr unsigned kRuns = 3;
constexpr unsigned kSteps = 20;

// The steady clock cannot be set back during a run, so the difference of two readings is a valid
// elapsed time in seconds.
double wallNow() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

std::unique_ptr<boardsim::Board> makeBoard(const boardsim::ElfImage &image, const RunInputs &inputs) {
    boardsim::BoardOptions options;
    options.ain = {inputs.ain0, inputs.ain1};
    auto board = std::make_unique<boardsim::Board>(options);
    board->load(image);
    return board;
}

// Forward for `seconds` in the debugger's slices, noting each in `history`
// when there is one. The wall time it took.
double runFor(boardsim::Board &board, boardsim::History *history, double seconds) {
    // The target is absolute simulated time, so it equals the length of the run only on a board
    // whose clock starts at zero. The loop tests it between slices, so the last slice may pass it
    // a little.
    const auto until = static_cast<boardsim::Picos>(seconds * boardsim::kPicosPerSecond);
    if (history) history->start();
    const double start = wallNow();
    while (board.clock().now() < until) {
        // The position must be read before the slice runs, because afterLive needs the point where
        // that slice began.
        const uint64_t from = board.position();
        if (board.runSlice(false)) throw std::runtime_error("the product's run ended");
        if (history) history->afterLive(from, false);
    }
    return wallNow() - start;
}

// Takes a copy, so the caller's order survives the sort. An even count yields the upper middle
// value: 20 steps give index 10, the eleventh smallest. The list must not be empty.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

HistoryFigures measureHistory(const boardsim::ElfImage &image, const RunInputs &inputs) {
    HistoryFigures out;
    out.historySeconds = kHistorySeconds;
    std::vector<double> plain;
    std::vector<double> recording;
    // Plain and recording runs alternate, so a slow drift in the machine's load falls on both.
    for (unsigned run = 0; run < kRuns; ++run) {
        auto board = makeBoard(image, inputs);
        plain.push_back(runFor(*board, nullptr, kHistorySeconds));
        board = makeBoard(image, inputs);
        boardsim::History history(*board);
        recording.push_back(runFor(*board, &history, kHistorySeconds));
    }
    out.plainWallSeconds = median(plain);
    out.recordingWallSeconds = median(recording);
    // For example, 1.2 s recording against 1.0 s plain gives 0.2, a cost of 20 %.
    out.recordingCost = out.recordingWallSeconds / out.plainWallSeconds - 1;

    // Steps back from the end of 10 s of history.
    {
        auto board = makeBoard(image, inputs);
        boardsim::History history(*board);
        runFor(*board, &history, kHistorySeconds);
        out.snapshots = history.snapshots();
        out.bytes = history.bytes();
        std::vector<double> steps;
        for (unsigned i = 0; i < kSteps; ++i) {
            const double start = wallNow();
            history.reverse(true, {});
            steps.push_back((wallNow() - start) * 1e3);
        }
        out.steps = kSteps;
        out.medianStepMillis = median(steps);
        out.maxStepMillis = *std::max_element(steps.begin(), steps.end());
    }

    // A write watchpoint on the console's base address, which the firmware
    // stores once as it starts: reverse-continue from 5 s runs back to it.
    {
        auto board = makeBoard(image, inputs);
        boardsim::History history(*board);
        runFor(*board, &history, kContinueSeconds);
        const boardsim::ElfSymbol *watched = image.findSymbol("g_ui32Base");
        if (!watched) throw std::runtime_error("the product image has no g_ui32Base");
        const uint32_t address = watched->value;
        boardsim::History::Points points;
        points.arm = [&board, address](bool on) {
            on ? board->cpu().addWatchpoint(address, 4, boardsim::Cpu::WatchKind::Write)
               : board->cpu().removeWatchpoint(address, 4, boardsim::Cpu::WatchKind::Write);
        };
        // Armed only after the forward run, which therefore goes at its usual speed without a
        // watchpoint.
        points.arm(true);
        const double from = boardsim::toSeconds(board->clock().now());
        const double start = wallNow();
        const boardsim::History::Stop stop = history.reverse(false, points);
        out.continueWallSeconds = wallNow() - start;
        // A stop for another reason would make the timing describe something other than the run
        // back to the store.
        if (stop.kind != boardsim::History::Stop::Kind::Watchpoint) {
            throw std::runtime_error("reverse-continue found no store to g_ui32Base");
        }
        out.continueSecondsBack = from - boardsim::toSeconds(board->clock().now());
    }
    return out;
}

}  // namespace bench
