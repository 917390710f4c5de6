// Tag query language: parse + expand of typical and widest queries, the
// refusal of an enormous one, and matching a hit's tags (which must not
// allocate: operator new is replaced below to count).
#include "gf/dork/dork.hpp"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <set>
#include <string>

namespace {
// Counts the allocations made through the replaced operator new, so that the tag-matching
// benchmark can fail if its loop touches the heap. The other benchmarks time parsing, expansion
// and refusal of queries, with or_groups producing the large ones. Each checks its result as well
// as its speed and reports a wrong one through SkipWithError, so a fast but wrong answer does not
// pass as a good figure. The targets are only labels and are not enforced.
std::atomic<std::uint64_t> allocations{0};
}  // namespace

// The replacements pair malloc with free on purpose.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
    // Relaxed order is enough: only the total matters, and no other data is published through it.
    allocations.fetch_add(1, std::memory_order_relaxed);
    // malloc(0) may return null, which would look like a failure here, while operator new must
    // return a real pointer for size 0.
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
// Forwards to the single-object form, so an array allocation is counted once.
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    allocations.fetch_add(1, std::memory_order_relaxed);
    // The nothrow form reports failure by returning null, so malloc's result is passed on
    // unchecked.
    return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
// Memory from the operators above comes from malloc, so every form of delete must hand it to free;
// the sized forms ignore the size.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

using namespace gf::dork;

// Each group doubles the branches: or_groups(2) gives "(x0|y0) (x1|y1) ", which expands to 4, and
// 10 groups give 1024.
std::string or_groups(int groups) {
    std::string out;
    for (int i = 0; i < groups; ++i) out += "(x" + std::to_string(i) + "|y" + std::to_string(i) + ") ";
    return out;
}

// Twenty words, three OR groups (8 branches), negations and qualifiers.
constexpr std::string_view typical =
    "statue genshin (stone | marble) sort:popular (figure | sculpture) art museum -photo -cosplay "
    "(ancient | medieval) detailed lighting since:2024-01-01 high_res classic pose white";

void parse_and_expand(benchmark::State& state, std::string_view query, std::size_t expected_branches) {
    for (auto _ : state) {
        // Parsed afresh in each iteration, so the time covers both parsing and expansion.
        auto tree = parse_dork(query);
        if (!tree) {
            state.SkipWithError(tree.error().message().c_str());
            return;
        }
        auto branches = expand_branches(*tree);
        benchmark::DoNotOptimize(branches);
        if (branches.size() != expected_branches) {
            state.SkipWithError("unexpected branch count");
            return;
        }
    }
}

void BM_ParseExpandTypical(benchmark::State& state) {
    state.SetLabel("target <= 20 us");
    parse_and_expand(state, typical, 8);
}
BENCHMARK(BM_ParseExpandTypical)->Unit(benchmark::kMicrosecond);

void BM_ParseExpand1024Branches(benchmark::State& state) {
    state.SetLabel("target <= 2 ms");
    parse_and_expand(state, or_groups(10), 1024);
}
BENCHMARK(BM_ParseExpand1024Branches)->Unit(benchmark::kMicrosecond);

// 2^64 branches: refused from the count alone, nothing is expanded.
void BM_Refuse2Pow64Branches(benchmark::State& state) {
    state.SetLabel("target <= 50 us");
    // Built outside the loop, so only the refusal is timed. 2^64 is one more than a 64-bit
    // unsigned integer can hold; a plain product of the group sizes would wrap to 0.
    const std::string query = or_groups(64);
    for (auto _ : state) {
        auto tree = parse_dork(query);
        benchmark::DoNotOptimize(tree);
        // Another kind of error counts as a failure too, so a syntax error cannot pass for the
        // refusal.
        if (tree || tree.error().kind != DorkErrorKind::TooManyBranches) {
            state.SkipWithError("not refused as too many branches");
            return;
        }
    }
}
BENCHMARK(BM_Refuse2Pow64Branches)->Unit(benchmark::kMicrosecond);

void BM_MatchesTags(benchmark::State& state) {
    state.SetLabel("target <= 1 us, 0 allocations");
    // Should match: statue and genshin are in the set, photo is not, and marble satisfies the OR
    // group.
    const auto tree = parse_dork("statue genshin -photo (stone | marble)");
    const std::set<std::string> tags = {
        "statue",  "genshin",   "marble",   "art",        "sculpture", "museum",   "white",    "classic",
        "ancient", "figure",    "pose",     "detailed",   "lighting",  "high_res", "fanart",   "zhongli",
        "venti",   "mondstadt", "liyue",    "archon",     "stone_art", "granite",  "pedestal", "plinth",
        "gallery", "exhibit",   "heritage", "restoration", "bust",     "relief",
    };
    // Read after the tree and the set are built, so their allocations are left out. The counter
    // covers the whole process, so an allocation on another thread during the loop would count
    // too.
    const std::uint64_t before = allocations.load();
    for (auto _ : state) {
        bool matched = matches_tags(*tree, tags);
        benchmark::DoNotOptimize(matched);
    }
    const std::uint64_t allocated = allocations.load() - before;
    state.counters["allocations"] = static_cast<double>(allocated);
    if (allocated != 0) state.SkipWithError("matches_tags allocated");
    // Runs after the count is taken and guards against having timed a quick mismatch.
    if (!matches_tags(*tree, tags)) state.SkipWithError("query should match");
}
BENCHMARK(BM_MatchesTags)->Unit(benchmark::kNanosecond);

}  // namespace

BENCHMARK_MAIN();
