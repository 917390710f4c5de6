#pragma once
// The run settings of the start form, read over their defaults and clamped.
#include "curator/pipeline/job.hpp"
#include "handlers/curator/form.hpp"

namespace gf::handlers {

inline constexpr std::uint64_t max_pages_limit = 1000;
inline constexpr std::uint64_t max_items_limit = 100000;
inline constexpr std::uint32_t dedup_bits_limit = 16;

// Every field but the query, which the caller parses and sets.
curator::CurateParams read_curate_params(const FormMap& form);

}  // namespace gf::handlers
