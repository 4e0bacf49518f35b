#include "board/hang_watch.h"

#include <algorithm>

#include "chip/rom.h"

namespace boardsim {

HangWatch::Verdict HangWatch::polled(const RomCall &call, uint32_t answer, Picos changesAt,
                                     Picos now, uint64_t romCalls, uint64_t instructions) {
    Key key{call.operation, {}};
    std::copy_n(call.args.begin(), std::min<size_t>(call.operation->argCount, call.args.size()),
                key.args.begin());
    // Spinning: the same query again straight after the last one, with only
    // the loop's few instructions in between; or a query from a call seen
    // spinning before (a polling loop entered again, as on every pass).
    const uint32_t site = call.returnAddress() & ~1u;
    bool spinning = last_.key == key && last_.romCall + 1 == romCalls &&
                    instructions - last_.instructions <= kSpinInstructions;
    last_ = {key, romCalls, instructions};
    const auto knownSite = std::find(spinSites_.begin(), spinSites_.end(), site);
    if (spinning && knownSite == spinSites_.end()) {
        spinSites_[nextSpinSite_++ % spinSites_.size()] = site;
    }
    spinning = spinning || knownSite != spinSites_.end();

    auto watch = std::find_if(watches_.begin(), watches_.end(),
                              [&key](const Watch &w) { return w.key == key; });
    if (answer != 0) {
        if (watch != watches_.end()) watches_.erase(watch);
        return {};
    }
    if (watch == watches_.end()) {
        if (watches_.size() == kSlots) {
            // The query asked longest ago makes room.
            watches_.erase(std::min_element(
                watches_.begin(), watches_.end(),
                [](const Watch &a, const Watch &b) { return a.asked < b.asked; }));
        }
        watches_.push_back({key, now, 0});
        watch = watches_.end() - 1;
    }
    watch->asked = romCalls;
    const Picos since = watch->since;
    const Picos limit = addTime(since, timeout_);
    if (now >= limit) return {Verdict::Kind::Hang, since};
    // Asked once, or between other work, a query costs its few cycles. Spun
    // on, it would keep answering 0 until its answer changes: the spinning
    // is skipped and time moves on to that moment (or to the point where the
    // wait counts as endless).
    if (!spinning) return {};
    return {Verdict::Kind::SkipTo, std::min(changesAt, limit)};
}

}  // namespace boardsim
