/*
 * Turns one line of JSON metadata into a ScoredItem and writes a ScoredItem out as one JSON
 * object. Parsing goes through member lookups that yield null or nullopt for an absent or wrongly
 * typed member, so a bad nested object empties its fields instead of rejecting the line. Writing
 * goes through a small writer that emits the braces itself, and the order of the calls on it is
 * the order of the keys. The parser never sets `label`.
 */
#include "handlers/label/scored_item.hpp"

#include "core/json_text.hpp"

namespace gf::handlers {

namespace json = boost::json;

namespace {

// The pointer refers into the parsed value and is valid only while that value lives.
const json::object* member_object(const json::object& o, std::string_view key) {
    const json::value* v = o.if_contains(key);
    return v && v->is_object() ? &v->get_object() : nullptr;
}

std::optional<std::string> text_member(const json::object* o, std::string_view key) {
    if (!o) return std::nullopt;
    const json::value* v = o->if_contains(key);
    if (!v || !v->is_string()) return std::nullopt;
    return std::string(v->get_string());
}

std::optional<double> number_member(const json::object* o, std::string_view key) {
    if (!o) return std::nullopt;
    const json::value* v = o->if_contains(key);
    if (!v || !v->is_number()) return std::nullopt;
    // Integers pass the check too, so a score written as 1 is read as 1.0.
    return v->to_number<double>();
}

// Each key is written with the comma that separates it from the one before.
class ItemWriter {
public:
    explicit ItemWriter(std::string& out) : out_(out) { out_.push_back('{'); }
    // The closing brace appears only when the writer goes out of scope, so nothing may be appended
    // to the same string before that.
    ~ItemWriter() { out_.push_back('}'); }

    void text(std::string_view key, const std::optional<std::string>& v, bool always) {
        if (!v && !always) return;
        this->key(key);
        if (v) core::append_json_string(out_, *v);
        else out_ += "null";
    }
    void text(std::string_view key, std::string_view v) {
        this->key(key);
        core::append_json_string(out_, v);
    }
    void number(std::string_view key, const std::optional<double>& v, bool always) {
        if (!v && !always) return;
        this->key(key);
        out_ += v ? core::format_double(*v) : std::string("null");
    }

private:
    void key(std::string_view k) {
        if (!first_) out_.push_back(',');
        first_ = false;
        out_.push_back('"');
        // The key is copied without escaping, so it must be plain text with no quote, backslash or
        // control character.
        out_ += k;
        out_ += "\":";
    }
    std::string& out_;
    bool first_ = true;
};

}  // namespace

std::optional<ScoredItem> parse_metadata_line(std::string_view line) {
    // One arena per line: a listing parses tens of thousands of small
    // objects, and their nodes need no allocation of their own.
    unsigned char scratch[8192];
    // Nodes are placed in `scratch` first and on the heap once its 8192 bytes are used up. The
    // arena must be declared before `v`, which refers to it without owning it and has to be
    // destroyed first.
    json::monotonic_resource arena(scratch, sizeof scratch);
    boost::system::error_code ec;
    json::value v = json::parse(line, ec, json::storage_ptr(&arena));
    if (ec || !v.is_object()) return std::nullopt;
    const json::object& row = v.get_object();
    auto file = text_member(&row, "file");
    if (!file || file->empty()) return std::nullopt;
    const json::object* meta = member_object(row, "meta");
    const json::object* scores = member_object(row, "scores");
    const json::object* cls = member_object(row, "class");
    ScoredItem item;
    // Every text is copied into a std::string, so the item can outlive the arena.
    item.file = std::move(*file);
    item.id = text_member(&row, "id");
    item.title = text_member(meta, "title");
    item.referer = text_member(meta, "referer");
    item.scores.vuzaviz_score = number_member(scores, "vuzaviz_score");
    item.scores.probe = number_member(scores, "vuzaviz_probe");
    item.scores.clip = number_member(scores, "vuzaviz_clip");
    item.scores.heuristic = number_member(scores, "vuzaviz_heuristic");
    item.scores.region_score = number_member(scores, "region_score");
    item.scores.domain = text_member(scores, "domain");
    item.color_mode = text_member(cls, "color_mode");
    return item;
}

void append_scored_item_json(std::string& out, const ScoredItem& item) {
    // An item with only `file` set to a.jpg comes out as
    // {"color_mode":null,"file":"a.jpg","label":null,"score":null}.
    ItemWriter w(out);
    w.number("clip", item.scores.clip, false);
    w.text("color_mode", item.color_mode, true);
    w.text("domain", item.scores.domain, false);
    w.text("file", item.file);
    w.number("heuristic", item.scores.heuristic, false);
    w.text("id", item.id, false);
    w.text("label", item.label, true);
    w.number("probe", item.scores.probe, false);
    w.text("referer", item.referer, false);
    w.number("region_score", item.scores.region_score, false);
    w.number("score", item.scores.vuzaviz_score, true);
    w.text("title", item.title, false);
}

}  // namespace gf::handlers
