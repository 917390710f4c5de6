#pragma once
// The reply of GET /label/scored: the rows, their label counts and a
// summary of their scores.
#include "handlers/label/scored_item.hpp"
#include "http/response.hpp"

#include <boost/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace gf::handlers {

struct LabelCounts {
    std::uint64_t normal = 0;
    std::uint64_t partial = 0;
    std::uint64_t petrified = 0;
    std::uint64_t total = 0;
    std::uint64_t untagged = 0;  // no label, or a text other than the three
};

struct ScoreStats {
    std::uint64_t total = 0;
    std::uint64_t scored = 0;    // finite scores
    std::uint64_t distinct = 0;  // different values at four decimals
    std::optional<double> min;   // both absent when nothing is scored
    std::optional<double> max;
};

LabelCounts count_labels(const std::vector<ScoredItem>& items);
ScoreStats summarize_scores(const std::vector<ScoredItem>& items);

boost::json::object label_counts_json(const LabelCounts& counts);
boost::json::object score_stats_json(const ScoreStats& stats);

// 200 {"counts", "dataset", "items", "malformed_rows", "score_stats"}.
http::Response build_scored_reply(const std::string& dataset, std::vector<ScoredItem> items,
                                  std::uint64_t malformed);

}  // namespace gf::handlers
