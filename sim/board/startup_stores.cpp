/*
 * Snapshots SRAM at the start of a run and compares it word by word at main's entry, to report
 * changes outside the memory the image owns. arm() builds the list of owned ranges and takes the
 * snapshot; check() reads SRAM again, collects the changed words no range covers and turns them
 * into one text. Both work on owned_ and before_, so arm() has to come first. check() uses up the
 * armed state and returns nothing if called again before another arm().
 */
#include "board/startup_stores.h"

#include <algorithm>
#include <cstdio>

#include "chip/memory_map.h"
#include "core/bytes.h"

namespace boardsim {

namespace {

constexpr uint32_t kSegmentWritable = 2;  // p_flags PF_W
constexpr uint32_t kSramEnd = kSramBase + kSramSize;
constexpr size_t kWordsListed = 4;  // in a diagnosis, then a count of the rest
constexpr uint32_t kNear = 64;      // a word this close to an owned range is named by it

std::string hex(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", value);
    return text;
}

bool inRanges(const std::vector<std::pair<uint32_t, uint32_t>> &ranges, uint32_t address) {
    return std::any_of(ranges.begin(), ranges.end(), [address](const auto &range) {
        return address >= range.first && address < range.second;
    });
}

}  // namespace

void StartupStores::arm(const Cpu &cpu, const ElfImage &image, uint32_t initialSp) {
    owned_.clear();
    for (const ElfSegment &segment : image.segments) {
        if (!(segment.flags & kSegmentWritable) || segment.memSize == 0) continue;
        // Summed in 64 bits: a 32-bit end could wrap to a small number for a segment near the top
        // of the address space.
        const uint64_t end = uint64_t{segment.runAddress} + segment.memSize;
        if (segment.runAddress >= kSramEnd || end <= kSramBase) continue;
        owned_.emplace_back(std::max(segment.runAddress, kSramBase),
                            static_cast<uint32_t>(std::min<uint64_t>(end, kSramEnd)));
    }
    // An image with no segment for its stack owns all of SRAM below the
    // initial stack pointer: the stack may grow down that far.
    if (initialSp > kSramBase && initialSp <= kSramEnd && !inRanges(owned_, initialSp - 1)) {
        // The range's end is exclusive, so the test looks at initialSp - 1: a stack segment ending
        // exactly at initialSp already counts. This range may overlap .data or .bss, which
        // inRanges() accepts.
        owned_.emplace_back(kSramBase, initialSp);
    }
    std::sort(owned_.begin(), owned_.end());
    before_.resize(kSramSize);
    // A failed read leaves the object disarmed, so check() reports nothing.
    armed_ = cpu.readMemory(kSramBase, before_);
}

std::optional<std::string> StartupStores::check(const Cpu &cpu) {
    if (!armed_) return std::nullopt;
    armed_ = false;
    std::vector<uint8_t> now(kSramSize);
    if (!cpu.readMemory(kSramBase, now)) return std::nullopt;
    std::vector<uint32_t> stray;
    for (uint32_t offset = 0; offset < kSramSize; offset += 4) {
        const uint32_t address = kSramBase + offset;
        // A word is judged by its first byte: with a range ending at offset 0x102, the word at
        // 0x100 counts as owned.
        if (inRanges(owned_, address)) continue;
        if (!std::equal(now.begin() + offset, now.begin() + offset + 4, before_.begin() + offset)) {
            stray.push_back(address);
        }
    }
    if (stray.empty()) return std::nullopt;

    std::string text = "boardsim: the start-up wrote " + std::to_string(stray.size()) +
                       (stray.size() == 1 ? " word" : " words") +
                       " of SRAM outside the image's static data and stack before main:";
    for (size_t i = 0; i < stray.size() && i < kWordsListed; ++i) {
        const uint32_t address = stray[i];
        const uint8_t *bytes = &now[address - kSramBase];
        const uint32_t value = wordAt(bytes);
        text += "\n  " + hex(address) + " = " + hex(value);
        // Where it lies: just past the nearest owned range below it, or just
        // before the nearest one above.
        const std::pair<uint32_t, uint32_t> *below = nullptr;
        const std::pair<uint32_t, uint32_t> *above = nullptr;
        for (const auto &range : owned_) {
            if (range.second <= address && (!below || range.second > below->second)) below = &range;
            if (range.first > address && (!above || range.first < above->first)) above = &range;
        }
        const auto named = [](const std::pair<uint32_t, uint32_t> &range) {
            return hex(range.first) + ".." + hex(range.second);
        };
        // The nearer neighbour names the word, and a tie goes to the range below. With one range
        // ending at 0x100 and the next starting at 0x120, a word at 0x108 is 8 bytes past the
        // first; one at 0x118 is 24 past it but 8 before the second, which names it.
        if (below && address - below->second < kNear &&
            (!above || address - below->second <= above->first - address)) {
            text += " (" + std::to_string(address - below->second) + " bytes past the end of " +
                    named(*below) + ")";
        } else if (above && above->first - address <= kNear) {
            text += " (" + std::to_string(above->first - address) + " bytes before " + named(*above) + ")";
        }
    }
    if (stray.size() > kWordsListed) {
        text += "\n  and " + std::to_string(stray.size() - kWordsListed) + " more";
    }
    text += "\n  the image owns:";
    for (const auto &range : owned_) text += " " + hex(range.first) + ".." + hex(range.second);
    return text + "\n";
}

}  // namespace boardsim
