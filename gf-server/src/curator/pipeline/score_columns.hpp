#pragma once
// Scores to catalog columns and back: a score-cache hit must rebuild every
// value the keep/reject rule reads, so it decides as the worker pass did.
#include "curator/worker/output.hpp"
#include "store/scores.hpp"

#include <string>

namespace gf::curator {

// The one place the worker's single-precision scores become the catalog's
// record.
store::ScoreColumns score_columns(const worker::Scores& s, const worker::ClassResult& c);

// The record plus the material tags of one outcome.
void fill_score_columns(store::ItemOutcome& o, const worker::Scores& s, const worker::ClassResult& c);

// The output a cached row stands for; the caller checks that it is a hit.
worker::WorkerOutput output_from_cache(const std::string& id, const store::CachedScores& row);

// A row is a hit only when it holds one of the four vuzaviz numbers.
bool is_cache_hit(const store::CachedScores& row);

}  // namespace gf::curator
