// The hang watch on its own: a query spun on lets time skip to the moment
// its answer changes; a query that keeps answering 0 is a hang once the
// timeout has passed; asking between other work costs no skip.
#include <gtest/gtest.h>

#include "board/hang_watch.h"
#include "chip/rom.h"

namespace boardsim {
namespace {

constexpr Picos kMs = kPicosPerSecond / 1000;
constexpr Picos kTimeout = 1000 * kMs;

// A query that takes one argument (the second argument register is junk).
const RomOperation kQuery{0, 0, "Query", 1, true, nullptr};
const RomOperation kOther{0, 1, "Other", 1, true, nullptr};

using Kind = HangWatch::Verdict::Kind;

struct Ask {
    const RomOperation *operation;
    uint32_t arg0;
    uint32_t arg1;      // beyond the query's arguments
    uint32_t site;      // return address
    uint32_t answer;
    Picos changesAt;
    Picos now;
    uint64_t romCalls;  // ROM operations so far, this one included
    uint64_t instructions;
};

HangWatch::Verdict ask(HangWatch &watch, const Ask &a) {
    RomCall call;
    call.operation = a.operation;
    call.args = {a.arg0, a.arg1, 0, 0};
    call.setReturnAddress(a.site);
    return watch.polled(call, a.answer, a.changesAt, a.now, a.romCalls, a.instructions);
}

struct SpinCase {
    const char *name;
    Ask first;
    Ask second;
    Kind kind;  // of the second ask
    Picos at;
};

TEST(HangWatch, ASpunQuerySkipsToItsChangeAndOtherAsksDoNot) {
    const Picos change = 300 * kMs;
    const SpinCase cases[] = {
        {"asked again straight away",
         {&kQuery, 7, 0, 0x101, 0, change, 0, 1, 100}, {&kQuery, 7, 0, 0x101, 0, change, 0, 2, 110},
         Kind::SkipTo, change},
        {"junk in a register the query does not take",
         {&kQuery, 7, 1, 0x101, 0, change, 0, 1, 100}, {&kQuery, 7, 2, 0x101, 0, change, 0, 2, 110},
         Kind::SkipTo, change},
        {"at the most instructions a spin loop has",
         {&kQuery, 7, 0, 0x101, 0, change, 0, 1, 100},
         {&kQuery, 7, 0, 0x101, 0, change, 0, 2, 100 + HangWatch::kSpinInstructions},
         Kind::SkipTo, change},
        {"an endless wait skips to the timeout",
         {&kQuery, 7, 0, 0x101, 0, kNever, 0, 1, 100}, {&kQuery, 7, 0, 0x101, 0, kNever, 0, 2, 110},
         Kind::SkipTo, kTimeout},
        {"work in between",
         {&kQuery, 7, 0, 0x101, 0, change, 0, 1, 100},
         {&kQuery, 7, 0, 0x101, 0, change, 0, 2, 101 + HangWatch::kSpinInstructions},
         Kind::Goes, 0},
        {"another ROM operation in between",
         {&kQuery, 7, 0, 0x101, 0, change, 0, 1, 100}, {&kQuery, 7, 0, 0x101, 0, change, 0, 3, 110},
         Kind::Goes, 0},
        {"another argument", {&kQuery, 7, 0, 0x101, 0, change, 0, 1, 100},
         {&kQuery, 8, 0, 0x101, 0, change, 0, 2, 110}, Kind::Goes, 0},
        {"another operation", {&kOther, 7, 0, 0x101, 0, change, 0, 1, 100},
         {&kQuery, 7, 0, 0x101, 0, change, 0, 2, 110}, Kind::Goes, 0},
        {"answered", {&kQuery, 7, 0, 0x101, 0, change, 0, 1, 100},
         {&kQuery, 7, 0, 0x101, 1, change, 0, 2, 110}, Kind::Goes, 0},
    };
    for (const SpinCase &c : cases) {
        SCOPED_TRACE(c.name);
        HangWatch watch(kTimeout);
        EXPECT_EQ(ask(watch, c.first).kind, Kind::Goes);
        const HangWatch::Verdict verdict = ask(watch, c.second);
        EXPECT_EQ(verdict.kind, c.kind);
        if (c.kind == Kind::SkipTo) {
            EXPECT_EQ(verdict.at, c.at);
        }
    }
}

// A polling loop entered again (as on every pass of the firmware's loop)
// is spinning from its first ask: its call site was seen spinning before.
TEST(HangWatch, ACallSiteSeenSpinningSkipsFromItsFirstAsk) {
    HangWatch watch(kTimeout);
    ask(watch, {&kQuery, 7, 0, 0x201, 0, 5 * kMs, 0, 1, 100});
    ASSERT_EQ(ask(watch, {&kQuery, 7, 0, 0x201, 0, 5 * kMs, 0, 2, 110}).kind, Kind::SkipTo);
    ASSERT_EQ(ask(watch, {&kQuery, 7, 0, 0x201, 1, 5 * kMs, 5 * kMs, 3, 120}).kind, Kind::Goes);
    // Other work, then the same loop again: one ask is enough.
    const HangWatch::Verdict again = ask(watch, {&kQuery, 7, 0, 0x201, 0, 9 * kMs, 6 * kMs, 50, 5000});
    EXPECT_EQ(again.kind, Kind::SkipTo);
    EXPECT_EQ(again.at, 9 * kMs);
    // Another call site asked once is not.
    EXPECT_EQ(ask(watch, {&kQuery, 7, 0, 0x301, 0, 9 * kMs, 9 * kMs, 80, 9000}).kind, Kind::Goes);
}

// A query that never changes, asked now and then: a hang once it has
// answered 0 for the timeout, and the hang says since when.
TEST(HangWatch, AQueryThatNeverChangesIsAHangAfterTheTimeout) {
    HangWatch watch(kTimeout);
    const Picos start = 20 * kMs;
    uint64_t calls = 0;
    for (Picos now = start; now < start + kTimeout; now += 100 * kMs) {
        calls += 2;  // another operation between asks
        ASSERT_EQ(ask(watch, {&kQuery, 7, 0, 0x101, 0, kNever, now, calls, calls * 100}).kind,
                  Kind::Goes);
    }
    calls += 2;
    const HangWatch::Verdict hang =
        ask(watch, {&kQuery, 7, 0, 0x101, 0, kNever, start + kTimeout, calls, calls * 100});
    EXPECT_EQ(hang.kind, Kind::Hang);
    EXPECT_EQ(hang.at, start);
}

// An answer other than 0 starts the wait again: a query that changes now
// and then is no hang, however long it runs.
TEST(HangWatch, AnAnswerStartsTheWaitAgain) {
    HangWatch watch(kTimeout);
    ask(watch, {&kQuery, 7, 0, 0x101, 0, kNever, 0, 2, 100});
    ask(watch, {&kQuery, 7, 0, 0x101, 1, kNever, 900 * kMs, 4, 200});
    ask(watch, {&kQuery, 7, 0, 0x101, 0, kNever, 950 * kMs, 6, 300});
    EXPECT_EQ(ask(watch, {&kQuery, 7, 0, 0x101, 0, kNever, 1900 * kMs, 8, 400}).kind, Kind::Goes);
    EXPECT_EQ(ask(watch, {&kQuery, 7, 0, 0x101, 0, kNever, 1950 * kMs, 10, 500}).kind, Kind::Hang);
    // Each query waits on its own: another argument has its own start.
    EXPECT_EQ(ask(watch, {&kQuery, 8, 0, 0x101, 0, kNever, 1960 * kMs, 12, 600}).kind, Kind::Goes);
}

}  // namespace
}  // namespace boardsim
