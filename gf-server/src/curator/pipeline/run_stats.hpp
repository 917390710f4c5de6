#pragma once
// The counters of one curate run and their two JSON forms.
#include <boost/json/value.hpp>

#include <cstdint>
#include <string>

namespace gf::curator {

struct RunStats {
    std::uint64_t fetched_pages = 0;
    std::uint64_t source_items = 0;
    std::uint64_t matched = 0;
    std::uint64_t downloaded = 0;
    std::uint64_t classified = 0;
    std::uint64_t kept = 0;
    std::uint64_t rejected = 0;
    std::uint64_t errors = 0;
    std::uint64_t from_cache = 0;
    std::uint64_t scores_from_cache = 0;
    bool finished = false;
    bool operator==(const RunStats&) const = default;
};

// The eleven keys in field order, without braces: "fetched_pages":0,...
void append_run_stats_fields(std::string& out, const RunStats& s);
// {"fetched_pages":...,"finished":false}
std::string serialize_run_stats(const RunStats& s);
// An object value whose keys are sorted (listings, /curate/active).
boost::json::value run_stats_to_value(const RunStats& s);

}  // namespace gf::curator
