/*
 * Converts scores between the worker's records and the catalog's columns, in both directions.
 * Writing copies the plain numbers and turns the structured parts into JSON text. Reading narrows
 * the numbers to single precision and parses the text back, partly through the worker's own
 * reader. A stored part that cannot be parsed is left unset, and the rest of the row is still
 * used.
 */
#include "curator/pipeline/score_columns.hpp"

#include "core/json_text.hpp"
#include "curator/worker/protocol.hpp"

#include <boost/json.hpp>

#include <cmath>

namespace gf::curator {

namespace {

// A cached row is a way in like the worker's line: its numbers are rounded
// to single precision as the worker's would be.
std::optional<double> f32(const std::optional<double>& d) {
    if (!d) return std::nullopt;
    // A stored 0.1, for example, becomes about 0.1000000015.
    return static_cast<double>(static_cast<float>(*d));
}

std::string materials_text(const std::vector<worker::Material>& ms) {
    boost::json::array a;
    for (const auto& m : ms) {
        boost::json::object o;
        o["name"] = m.name;
        o["score"] = core::json_f32_shortest(m.score);
        a.push_back(std::move(o));
    }
    return core::to_ordered_json(a);
}

std::optional<boost::json::value> parse_json(const std::string& text) {
    // The worker's line reader takes 127 levels, far past Boost.JSON's
    // default of 32: stored regions must read back however deep they came.
    boost::json::parse_options opts;
    opts.max_depth = 256;
    boost::system::error_code ec;
    auto v = boost::json::parse(text, ec, {}, opts);
    if (ec) return std::nullopt;
    return v;
}

// The worker's own strict reader turns stored record text back into records.
std::optional<worker::WorkerOutput> reread(const std::string& body) {
    // `body` is a member without outer braces, such as "class":{...}. The callers take only that
    // member from the result, never the id.
    auto out = worker::parse_output("{\"id\":\"x\"," + body + "}");
    if (!out) return std::nullopt;
    return std::move(*out);
}

}  // namespace

store::ScoreColumns score_columns(const worker::Scores& s, const worker::ClassResult& c) {
    store::ScoreColumns o;
    // Assigning through the base reference copies the plain numbers in one go and leaves the JSON
    // columns to the lines below.
    static_cast<store::ScoreNumbers&>(o) = s;
    if (s.regions) o.region_json = core::to_sorted_json(*s.regions);
    if (s.components) {
        boost::json::object comp;
        for (const auto& [k, v] : *s.components) comp[k] = core::json_f32_shortest(v);
        o.components_json = core::to_sorted_json(comp);
    }
    if (s.materials) o.materials_json = materials_text(*s.materials);
    o.class_json = worker::class_json(c);
    return o;
}

void fill_score_columns(store::ItemOutcome& o, const worker::Scores& s, const worker::ClassResult& c) {
    o.scores = score_columns(s, c);
    // A material with an infinite or NaN score keeps its name but gets no score. Entries are
    // appended to whatever the outcome already lists.
    if (s.materials)
        for (const auto& m : *s.materials)
            o.materials.push_back(store::TagEntry{
                m.name, std::isfinite(m.score) ? std::optional<double>(m.score) : std::nullopt});
}

bool is_cache_hit(const store::CachedScores& row) {
    const auto& r = row.scores;
    // Tests whether a score is present, not its value, so a stored 0.0 is a hit. A row with only a
    // domain or materials is not.
    return r.vuzaviz_score || r.probe || r.clip || r.heuristic;
}

worker::WorkerOutput output_from_cache(const std::string& id, const store::CachedScores& row) {
    const store::ScoreColumns& r = row.scores;
    worker::WorkerOutput out;
    out.id = id;
    auto& s = out.scores;
    s.vuzaviz_score = f32(r.vuzaviz_score);
    s.probe = f32(r.probe);
    s.clip = f32(r.clip);
    s.heuristic = f32(r.heuristic);
    s.region_score = f32(r.region_score);
    s.region_coverage = f32(r.region_coverage);
    s.domain_conf = f32(r.domain_conf);
    s.domain = r.domain;
    s.aesthetic = f32(r.aesthetic);
    s.stone_material_conf = f32(r.stone_material_conf);
    if (r.components_json) {
        if (auto v = parse_json(*r.components_json); v && v->is_object()) {
            std::map<std::string, float> comp;
            // One member that is not a number discards the whole map, so a partial set of
            // components is never passed on.
            bool ok = true;
            for (const auto& [k, x] : v->as_object()) {
                if (!x.is_number()) {
                    ok = false;
                    break;
                }
                comp[std::string(k)] = static_cast<float>(x.to_number<double>());
            }
            if (ok) s.components = std::move(comp);
        }
    }
    if (r.region_json) s.regions = parse_json(*r.region_json);
    // The stored text is JSON already and goes in unquoted, wrapped in the "scores" member where
    // the reader looks for materials.
    if (r.materials_json)
        if (auto m = reread("\"scores\":{\"materials\":" + *r.materials_json + "}")) s.materials = m->scores.materials;
    if (r.class_json)
        if (auto c = reread("\"class\":" + *r.class_json)) out.class_result = c->class_result;
    out.phash = row.phash;
    return out;
}

}  // namespace gf::curator
