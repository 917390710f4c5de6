#include "handlers/label/scored_item.hpp"

#include "core/json_text.hpp"

namespace gf::handlers {

namespace json = boost::json;

namespace {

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
    return v->to_number<double>();
}

void put_optional(json::object& o, std::string_view key, const std::optional<std::string>& v) {
    if (v) o[key] = *v;
}

void put_optional(json::object& o, std::string_view key, const std::optional<double>& v) {
    if (v) o[key] = core::json_f64(*v);
}

json::value text_or_null(const std::optional<std::string>& v) { return v ? json::value(*v) : json::value(nullptr); }

}  // namespace

std::optional<ScoredItem> parse_metadata_line(std::string_view line) {
    boost::system::error_code ec;
    json::value v = json::parse(line, ec);
    if (ec || !v.is_object()) return std::nullopt;
    const json::object& row = v.get_object();
    auto file = text_member(&row, "file");
    if (!file || file->empty()) return std::nullopt;
    const json::object* meta = member_object(row, "meta");
    const json::object* scores = member_object(row, "scores");
    const json::object* cls = member_object(row, "class");
    ScoredItem item;
    item.file = std::move(*file);
    item.id = text_member(&row, "id");
    item.title = text_member(meta, "title");
    item.referer = text_member(meta, "referer");
    item.score = number_member(scores, "vuzaviz_score");
    item.probe = number_member(scores, "vuzaviz_probe");
    item.clip = number_member(scores, "vuzaviz_clip");
    item.heuristic = number_member(scores, "vuzaviz_heuristic");
    item.region_score = number_member(scores, "region_score");
    item.domain = text_member(scores, "domain");
    item.color_mode = text_member(cls, "color_mode");
    return item;
}

json::object scored_item_json(const ScoredItem& item) {
    json::object o;
    put_optional(o, "clip", item.clip);
    o["color_mode"] = text_or_null(item.color_mode);
    put_optional(o, "domain", item.domain);
    o["file"] = item.file;
    put_optional(o, "heuristic", item.heuristic);
    put_optional(o, "id", item.id);
    o["label"] = text_or_null(item.label);
    put_optional(o, "probe", item.probe);
    put_optional(o, "referer", item.referer);
    put_optional(o, "region_score", item.region_score);
    o["score"] = item.score ? core::json_f64(*item.score) : json::value(nullptr);
    put_optional(o, "title", item.title);
    return o;
}

}  // namespace gf::handlers
