#pragma once
// The keep/reject rule: blend the worker's partial scores, then turn them into
// reasons. Pure functions shared by the record step and the re-score endpoint.
#include "curator/worker/output.hpp"
#include "curator/worker/status.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gf::curator {

struct DecisionSettings {
    float vuzaviz_threshold = 0.7f;
    float min_aesthetic = 0.0f;
    float probe_weight = 0.85f;
    float zeroshot_weight = 0.6f;
    float region_min_coverage = 0.1f;
    float min_stone_material = 0.0f;
    float clip_veto_semantic = 0.3f;
    float clip_veto_heuristic = 0.5f;
    float heur_veto_semantic = 0.8f;
    float heur_veto_heuristic = 0.1f;
    float review_band = 0.1f;
    float region_weight = 0.5f;
    bool allow_nsfw = false;
    bool keep_unscored = false;
    bool operator==(const DecisionSettings&) const = default;
};

struct KeepDecision {
    std::vector<std::string> reasons;  // rule order
    bool keep = false;
    bool needs_review = false;
};

// Replaces scores.vuzaviz_score by the blend, or leaves it as the worker sent it.
void blend_score(const DecisionSettings& s, worker::Scores& scores);

KeepDecision decide(const DecisionSettings& s, const worker::Scores& scores, const worker::ClassResult& cls,
                    worker::ScoreState state, const std::optional<std::string>& worker_error);

// 1 to 16 hexadecimal digits after trimming; nothing else.
std::optional<std::uint64_t> parse_phash(std::string_view text);

// The item's extension made safe for a cache file name ("bin" when unusable).
std::string cache_extension(std::string_view ext);

}  // namespace gf::curator
