/*
 * Turns a job event into its server-sent form: an event name and one compact JSON object. The JSON
 * is appended piece by piece to a single string, so the keys keep the order written here, and free
 * text goes through Boost.JSON for quoting and escaping. job_event_to_sse joins the two halves,
 * and PublishedEvent::wire runs it once per event however many streams send it.
 */
#include "curator/pipeline/events.hpp"

#include "core/json_text.hpp"
#include "curator/worker/protocol.hpp"

#include <boost/json/serialize.hpp>

namespace gf::curator {

namespace {

void str(std::string& out, std::string_view s) { out += boost::json::serialize(boost::json::string_view(s)); }

// An absent value still gets its key, with a bare null, so readers can tell it from an empty
// string.
void opt_str(std::string& out, const std::optional<std::string>& s) {
    if (s)
        str(out, *s);
    else
        out += "null";
}

const char* boolean(bool b) { return b ? "true" : "false"; }

void item_json(std::string& out, const ItemEvent& e) {
    out += "{\"event\":\"item\",\"id\":";
    str(out, e.id);
    out += ",\"stage\":\"";
    out += stage_text(e.stage);
    out += "\",\"url\":";
    opt_str(out, e.url);
    out += ",\"category_tags\":[";
    bool first = true;
    for (auto& t : e.category_tags) {
        // The comma goes before each tag but the first: two tags a and b give ["a","b"], and an
        // empty set gives [].
        if (!first) out += ',';
        first = false;
        str(out, t);
    }
    out += "],\"meta\":";
    out += core::to_sorted_json(e.meta);
    out += ",\"class\":";
    worker::append_class_json(out, e.class_result);
    out += ",\"scores\":";
    worker::append_scores_json(out, e.scores);
    out += ",\"phash\":";
    opt_str(out, e.phash);
    out += ",\"keep\":";
    out += boolean(e.keep);
    out += ",\"flags\":[";
    for (std::size_t i = 0; i < e.flags.size(); ++i) {
        if (i) out += ',';
        str(out, e.flags[i]);
    }
    out += "],\"needs_review\":";
    out += boolean(e.needs_review);
    // Only on such items, so every other item's event stays as it was.
    if (e.undecided) out += ",\"undecided\":true";
    out += ",\"worker_available\":";
    out += boolean(e.worker_available);
    out += ",\"no_image\":";
    opt_str(out, e.no_image);
    out += '}';
}

}  // namespace

const char* stage_text(ItemStage s) {
    switch (s) {
        case ItemStage::matched: return "matched";
        case ItemStage::downloaded: return "downloaded";
        case ItemStage::classified: return "classified";
    }
    // Reached only by a value outside the enumerators. With no default case above, a compiler can
    // warn when a new stage lacks its text.
    return "matched";
}

const char* sse_event_name(const JobEvent& e) {
    // Indexed by the variant's position, so the names must stand in the order of JobEvent's
    // alternatives: a LogEvent is at index 3 and gives "log". An alternative added or moved there
    // needs the same change here.
    static constexpr const char* names[] = {"item", "decision", "status", "log", "resync", "done", "job_error"};
    return names[e.index()];
}

std::string job_event_json(const JobEvent& ev) {
    std::string out;
    // std::visit needs an overload for each alternative, so a new event type does not compile
    // until it is written here.
    struct Writer {
        std::string& out;
        void operator()(const ItemEvent& e) const { item_json(out, e); }
        void operator()(const DecisionEvent& e) const {
            out += "{\"event\":\"decision\",\"id\":";
            str(out, e.id);
            out += ",\"keep\":";
            out += boolean(e.keep);
            out += '}';
        }
        void operator()(const StatusEvent& e) const {
            out += "{\"event\":\"status\",";
            // The counters stand beside "event" in the same object, whereas the done event nests
            // them under "stats".
            append_run_stats_fields(out, e.stats);
            out += '}';
        }
        void operator()(const LogEvent& e) const {
            out += "{\"event\":\"log\",\"level\":";
            str(out, e.level);
            out += ",\"message\":";
            str(out, e.message);
            // Tests presence, not value: branch 0 with page 2 adds "branch":0,"page":2, and a line
            // without them has neither key.
            if (e.branch) out += ",\"branch\":" + std::to_string(*e.branch);
            if (e.page) out += ",\"page\":" + std::to_string(*e.page);
            out += '}';
        }
        void operator()(const ResyncEvent& e) const {
            out += "{\"event\":\"resync\",\"skipped\":" + std::to_string(e.skipped) + "}";
        }
        void operator()(const DoneEvent& e) const {
            out += "{\"event\":\"done\",\"stats\":" + serialize_run_stats(e.stats) + "}";
        }
        void operator()(const JobErrorEvent& e) const {
            // The "event" field says "error" while the server-sent name is "job_error"; a
            // browser's EventSource raises its own "error" on connection trouble, and the separate
            // name keeps the two apart.
            out += "{\"event\":\"error\",\"message\":";
            str(out, e.message);
            out += '}';
        }
    };
    std::visit(Writer{out}, ev);
    return out;
}

SseEvent job_event_to_sse(const JobEvent& e) { return SseEvent{sse_event_name(e), job_event_json(e)}; }

}  // namespace gf::curator
