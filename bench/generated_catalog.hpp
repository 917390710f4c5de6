#pragma once
// The generated catalog of the catalog benches: items with 5 tags each out of
// a vocabulary of 1000, 100 creators, and scores and a decision for every one.
#include "store/catalog.hpp"
#include "store/items.hpp"
#include "store/scores.hpp"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace gf::bench {

inline constexpr int vocabulary = 1000;
inline constexpr int creators = 100;

inline store::FetchedItem generated_item(int i, std::mt19937& rng) {
    std::uniform_int_distribution<int> pick(0, vocabulary - 1);
    store::FetchedItem f;
    f.source = "kemono";
    f.source_item_id = "kemono:patreon:" + std::to_string(i);
    f.image_url = "https://img.example/" + std::to_string(i) + ".png";
    f.ext = "png";
    f.meta_json = R"({"creator":"artist)" + std::to_string(i % creators) + R"(","title":"post )" + std::to_string(i) +
                  R"("})";
    // Stored files are named by their SHA-256: 64 hex digits, so each new
    // item lands at a random place in the hash index.
    char hex[65];
    std::uint64_t h = 0x9E3779B97F4A7C15ull * static_cast<std::uint64_t>(i + 1);
    for (int k = 0; k < 64; ++k) {
        h ^= h >> 29;
        h *= 0xBF58476D1CE4E5B9ull;
        hex[k] = "0123456789abcdef"[h >> 60];
    }
    hex[64] = '\0';
    f.sha256 = hex;
    f.local_path = "/cache/" + f.sha256 + ".png";
    f.served_url = f.image_url;
    for (int t = 0; t < 5; ++t) f.tags.push_back({"tag" + std::to_string(pick(rng)), std::nullopt});
    return f;
}

inline store::ItemOutcome generated_outcome(int i) {
    store::ItemOutcome o;
    o.source_item_id = "kemono:patreon:" + std::to_string(i);
    o.model_version = "model-1";
    o.store_scores = true;
    o.scores.vuzaviz_score = static_cast<float>(i % 100) / 100.0f;
    o.scores.probe = 0.5f;
    o.scores.clip = 0.25f;
    o.scores.heuristic = 0.125f;
    o.scores.domain = i % 2 ? "sculpture" : "painting";
    o.scores.domain_conf = 0.9f;
    o.scores.components_json = R"({"a":0.5,"b":0.25})";
    o.phash = "ffee" + std::to_string(i);
    o.keep = i % 3 == 0;
    o.reasons = o.keep ? "" : "low score";
    o.run_id = "run";
    return o;
}

// Registers and records item i as a run does, in its two writes.
inline void write_generated_item(store::Catalog& catalog, int i, std::mt19937& rng) {
    if (!store::register_item(catalog, generated_item(i, rng)) || !store::record_outcome(catalog, generated_outcome(i))) {
        std::fprintf(stderr, "write failed for item %d\n", i);
        std::exit(1);
    }
}

// Items [from, to) written by `writers` callers at once.
inline void write_generated_items(store::Catalog& catalog, int from, int to, int writers) {
    std::atomic<int> next{from};
    std::vector<std::thread> pool;
    for (int w = 0; w < writers; ++w)
        pool.emplace_back([&, w] {
            std::mt19937 r(static_cast<unsigned>(w) + 1);
            for (int i = next++; i < to; i = next++) write_generated_item(catalog, i, r);
        });
    for (auto& t : pool) t.join();
}

}  // namespace gf::bench
