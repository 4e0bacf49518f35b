// The board fuzzer runs its inputs one after another on a few CPU engines
// kept from one board to the next (fuzzboard::EngineFor): each input must
// run as it would alone, on an engine opened for it. This runs the seeds (and
// a few inputs of many checked instructions, ManyChecks) and inputs made from them (the mutations libFuzzer makes: bytes changed,
// inserted, erased, copied, two inputs spliced, the options byte changed)
// in the fuzzer's way, then each again on a new engine, and compares the
// run's result, its statistics (all but the wall time) and UART0's bytes.
//
//   fuzz_board_reuse SEED_DIR [INPUTS]
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "board_input.h"
#include "core/cpu.h"

namespace {

using Input = std::vector<uint8_t>;

// Everything of an outcome that must not depend on the engine.
std::string Describe(const fuzzboard::Outcome &outcome) {
    const boardsim::Stats &s = outcome.stats;
    std::ostringstream out;
    out << "stop " << static_cast<int>(outcome.result.reason) << ", exit " << outcome.result.exitCode
        << ", diagnosis '" << outcome.result.diagnosis << "'\n"
        << "simulated " << s.simulated << ", instructions " << s.instructions << ", ROM calls "
        << s.romCallTotal << " (";
    for (const auto &[name, count] : s.romCalls) out << name << ' ' << count << ' ';
    out << "), UART characters";
    for (const uint64_t count : s.uartChars) out << ' ' << count;
    out << ", lost";
    for (const uint64_t count : s.uartLost) out << ' ' << count;
    out << ", received " << s.uart0Received << ", receive lost " << s.uart0ReceiveLost << ", TX FIFO wait "
        << s.txFifoWait << ", stack " << s.stackHighWater << ", asleep " << s.asleep << ", lines " << s.lines
        << ", baud " << s.uart0Baud << ", frame bits " << s.uart0FrameBits << ", terminal errors "
        << s.terminalFramingErrors << '/' << s.terminalParityErrors << '/' << s.terminalBreaks << '\n'
        << "serial '" << outcome.serial << "'";
    return out.str();
}

std::vector<Input> Seeds(const std::filesystem::path &directory) {
    std::vector<std::filesystem::path> paths;
    for (const auto &entry : std::filesystem::directory_iterator(directory)) {
        if (entry.is_regular_file()) paths.push_back(entry.path());
    }
    std::sort(paths.begin(), paths.end());
    std::vector<Input> seeds;
    for (const auto &path : paths) {
        std::ifstream file(path, std::ios::binary);
        seeds.emplace_back(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }
    return seeds;
}

// Inputs whose code has many instructions the core checks (hints the board
// carries out, loads and stores of several words whose base must be
// aligned, a floating-point instruction with the FPU off), more than the
// engine's code hooks, which it keeps for the cores after: mutated, they
// leave checks on the engine where other code runs next.
std::vector<Input> ManyChecks() {
    constexpr uint16_t kSramBase[] = {0x2020, 0x0600};  // movs r0, #0x20; lsls r0, r0, #24
    constexpr uint16_t kYield = 0xBF10;
    constexpr uint16_t kLoadWord = 0xC802;              // ldmia r0!, {r1}
    constexpr uint16_t kStoreWord = 0xC002;             // stmia r0!, {r1}
    constexpr uint16_t kWideYield[] = {0xF3AF, 0x8001};
    constexpr uint16_t kFloatMove[] = {0xEEB0, 0x0A60};  // vmov.f32 s0, s1
    constexpr uint16_t kBranchToSelf = 0xE7FE;
    std::vector<uint16_t> hintsAndWords(std::begin(kSramBase), std::end(kSramBase));
    for (int i = 0; i < 12; ++i) hintsAndWords.insert(hintsAndWords.end(), {kYield, kLoadWord});
    hintsAndWords.push_back(kStoreWord);
    hintsAndWords.insert(hintsAndWords.end(), std::begin(kWideYield), std::end(kWideYield));
    hintsAndWords.push_back(kBranchToSelf);
    std::vector<uint16_t> wordsThenFloat(std::begin(kSramBase), std::end(kSramBase));
    wordsThenFloat.insert(wordsThenFloat.end(), 6, kLoadWord);
    wordsThenFloat.insert(wordsThenFloat.end(), std::begin(kFloatMove), std::end(kFloatMove));
    wordsThenFloat.push_back(kBranchToSelf);
    const auto input = [](uint8_t options, const std::vector<uint16_t> &code) {
        Input bytes{options};
        for (const uint16_t halfword : code) {
            bytes.push_back(static_cast<uint8_t>(halfword));
            bytes.push_back(static_cast<uint8_t>(halfword >> 8));
        }
        return bytes;
    };
    constexpr uint8_t kStartInSram = 0x40;
    return {input(0, hintsAndWords), input(0, wordsThenFloat), input(kStartInSram, wordsThenFloat)};
}

// One to four mutations of a seed, from a fixed sequence.
Input Mutant(const std::vector<Input> &seeds, std::mt19937 &random) {
    const auto pick = [&random](size_t below) { return std::uniform_int_distribution<size_t>(0, below - 1)(random); };
    Input input = seeds[pick(seeds.size())];
    for (size_t mutations = 1 + pick(4); mutations > 0; --mutations) {
        const size_t at = 1 + pick(input.size());  // a place in the code, or its end
        const auto byte = static_cast<uint8_t>(pick(256));
        switch (pick(6)) {
            case 0:  // a byte changed
                if (at < input.size()) input[at] = byte;
                break;
            case 1:  // a byte inserted
                input.insert(input.begin() + static_cast<std::ptrdiff_t>(at), byte);
                break;
            case 2:  // bytes erased
                if (at < input.size()) {
                    const size_t count = std::min(input.size() - at, 1 + pick(16));
                    input.erase(input.begin() + static_cast<std::ptrdiff_t>(at),
                                input.begin() + static_cast<std::ptrdiff_t>(at + count));
                }
                break;
            case 3: {  // a part copied over another place
                const size_t from = 1 + pick(input.size());
                const size_t count = std::min({input.size() - from, input.size() - at, 1 + pick(32)});
                std::copy_n(input.begin() + static_cast<std::ptrdiff_t>(from), count,
                            input.begin() + static_cast<std::ptrdiff_t>(at));
                break;
            }
            case 4: {  // this input's start, another's end
                const Input &other = seeds[pick(seeds.size())];
                const size_t from = 1 + pick(other.size());
                input.resize(at);
                input.insert(input.end(), other.begin() + static_cast<std::ptrdiff_t>(std::min(from, other.size())),
                             other.end());
                break;
            }
            default:  // other board options
                input[0] ^= static_cast<uint8_t>(1u << pick(7));
                break;
        }
        if (input.size() > fuzzboard::kMaxCode + 1) input.resize(fuzzboard::kMaxCode + 1);
    }
    return input;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: fuzz_board_reuse SEED_DIR [INPUTS]\n");
        return 2;
    }
    std::vector<Input> seeds = Seeds(argv[1]);
    std::erase_if(seeds, [](const Input &seed) { return seed.empty() || seed.size() > fuzzboard::kMaxCode + 1; });
    if (seeds.empty()) {
        std::fprintf(stderr, "fuzz_board_reuse: no seeds in %s\n", argv[1]);
        return 2;
    }
    for (Input &input : ManyChecks()) seeds.push_back(std::move(input));
    const size_t mutants = argc == 3 ? std::strtoul(argv[2], nullptr, 10) : 400;
    std::vector<Input> inputs = seeds;
    std::mt19937 random(1);
    while (inputs.size() < seeds.size() + mutants) inputs.push_back(Mutant(seeds, random));

    // As the fuzzer runs them: one after another, each on the engine its
    // code asks for, as the engine was left.
    std::vector<std::string> reused;
    for (const Input &input : inputs) {
        const uint64_t affinity = fuzzboard::EngineFor(input.data() + 1, input.size() - 1);
        reused.push_back(Describe(fuzzboard::RunInput(input.data(), input.size(), affinity)));
    }
    // Each alone, on a new engine.
    int differ = 0;
    for (size_t i = 0; i < inputs.size(); ++i) {
        boardsim::Cpu::closeIdleEngines();
        const std::string alone = Describe(fuzzboard::RunInput(inputs[i].data(), inputs[i].size(), 0));
        if (alone == reused[i]) continue;
        if (++differ <= 5) {
            std::fprintf(stderr, "fuzz_board_reuse: input %zu (%zu bytes) ran differently on a kept engine:\n%s\n"
                                 "alone on a new one:\n%s\n",
                         i, inputs[i].size(), reused[i].c_str(), alone.c_str());
        }
    }
    std::printf("fuzz_board_reuse: %zu inputs (%zu seeds), %d ran differently on a kept engine\n", inputs.size(),
                seeds.size(), differ);
    return differ == 0 ? 0 : 1;
}
