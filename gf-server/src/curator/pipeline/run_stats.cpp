/*
 * Writes the run counters as JSON, as text in field order or as an object filled alphabetically.
 * The text form without braces lets a caller place the same fields inside a larger object. A new
 * counter has to be added to both forms by hand.
 */
#include "curator/pipeline/run_stats.hpp"

#include <fmt/format.h>

namespace gf::curator {

void append_run_stats_fields(std::string& out, const RunStats& s) {
    // Placeholders and arguments are paired by position, so both lists must keep the same order.
    out += fmt::format(
        "\"fetched_pages\":{},\"source_items\":{},\"matched\":{},\"downloaded\":{},\"classified\":{},\"kept\":{},"
        "\"rejected\":{},\"errors\":{},\"from_cache\":{},\"scores_from_cache\":{},\"finished\":{}",
        s.fetched_pages, s.source_items, s.matched, s.downloaded, s.classified, s.kept, s.rejected, s.errors,
        s.from_cache, s.scores_from_cache, s.finished ? "true" : "false");
}

std::string serialize_run_stats(const RunStats& s) {
    std::string out = "{";
    append_run_stats_fields(out, s);
    out += '}';
    return out;
}

boost::json::value run_stats_to_value(const RunStats& s) {
    // Inserted alphabetically so every writer prints the sorted order.
    boost::json::object o;
    // Boost.JSON objects keep insertion order and do not sort by themselves.
    o["classified"] = s.classified;
    o["downloaded"] = s.downloaded;
    o["errors"] = s.errors;
    o["fetched_pages"] = s.fetched_pages;
    o["finished"] = s.finished;
    o["from_cache"] = s.from_cache;
    o["kept"] = s.kept;
    o["matched"] = s.matched;
    o["rejected"] = s.rejected;
    o["scores_from_cache"] = s.scores_from_cache;
    o["source_items"] = s.source_items;
    return o;
}

}  // namespace gf::curator
