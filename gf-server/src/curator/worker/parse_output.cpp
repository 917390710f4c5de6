// Strict reading of worker lines into the score records.
#include "curator/worker/protocol.hpp"
#include "curator/worker/strict_json.hpp"

#include <charconv>
#include <cmath>
#include <functional>
#include <limits>
#include <set>

namespace gf::worker {
namespace {

using json_tree::Node;
using Kind = Node::Kind;

// A field refusal; becomes the parse error of the whole line.
struct Refusal {
    std::string message;
};

// Either the value or the first refusal met, which each reader hands up unchanged until
// parse_output gives it a position.
template <typename T>
using Read = std::expected<T, Refusal>;

Refusal refuse(std::string_view field, std::string_view what) {
    return Refusal{std::string("invalid type for `") + std::string(field) + "`: " + std::string(what)};
}

// The three number kinds share one name, since a refusal tells the reader about JSON types and not
// about how the number is held.
std::string_view kind_name(const Node& n) {
    switch (n.kind) {
        case Kind::null: return "null";
        case Kind::boolean: return "boolean";
        case Kind::int64:
        case Kind::uint64:
        case Kind::dbl: return "number";
        case Kind::string: return "string";
        case Kind::array: return "array";
        case Kind::object: return "object";
    }
    return "value";
}

// Parses the number's own text straight to float. Going through double first could round twice and
// end on a neighbouring float.
Read<float> read_float(std::string_view field, const Node& n) {
    if (!n.is_number()) return std::unexpected(refuse(field, std::string("expected number, found ") + std::string(kind_name(n))));
    float f = 0;
    const char* first = n.text.data();
    const char* last = first + n.text.size();
    auto [ptr, ec] = std::from_chars(first, last, f, std::chars_format::general);
    // from_chars reports overflow and underflow with the same code and leaves f unset, so the size
    // of the wider value tells them apart: 1e39 becomes infinity, 1e-60 becomes zero. The sign
    // comes from the text, so -1e-60 gives -0.0.
    if (ec == std::errc::result_out_of_range) {
        double d = n.kind == Kind::dbl ? n.d : n.kind == Kind::int64 ? double(n.i) : double(n.u);
        bool negative = !n.text.empty() && n.text[0] == '-';
        if (std::fabs(d) >= 1.0) f = negative ? -std::numeric_limits<float>::infinity() : std::numeric_limits<float>::infinity();
        else f = negative ? -0.0f : 0.0f;
    } else if (ec != std::errc() || ptr != last) {
        return std::unexpected(refuse(field, "unreadable number"));
    }
    return f;
}

// Optional fields: a missing key and null both leave them absent.
template <typename T, typename F>
Read<std::optional<T>> nullable(const Node& n, F read) {
    // Null is settled here and never reaches the typed reader, so a reader called without this
    // wrapper refuses null like any other wrong type.
    if (n.kind == Kind::null) return std::optional<T>{};
    auto v = read(n);
    if (!v) return std::unexpected(v.error());
    return std::optional<T>(std::move(*v));
}

Read<std::string> read_string(std::string_view field, const Node& n) {
    if (n.kind != Kind::string) return std::unexpected(refuse(field, std::string("expected string, found ") + std::string(kind_name(n))));
    return n.text;
}

Read<bool> read_bool(std::string_view field, const Node& n) {
    if (n.kind != Kind::boolean) return std::unexpected(refuse(field, std::string("expected boolean, found ") + std::string(kind_name(n))));
    return n.b;
}

// A whole number may be held as either integer kind, so both are range-checked before the cast. -1
// and 4294967296 are refused, and so is any number held as a double, even one with no fraction.
Read<std::uint32_t> read_u32(std::string_view field, const Node& n) {
    if (n.kind == Kind::int64 && n.i >= 0 && n.i <= 0xFFFFFFFFll) return static_cast<std::uint32_t>(n.i);
    if (n.kind == Kind::uint64 && n.u <= 0xFFFFFFFFull) return static_cast<std::uint32_t>(n.u);
    return std::unexpected(refuse(field, "expected an integer from 0 to 4294967295"));
}

// One record, given as an object (keys by name) or an array (values by
// position). `fields` lists the keys in declared order; `set` stores one.
using Setter = std::function<std::optional<Refusal>(std::size_t index, const Node& value)>;

// Returns the first refusal, or nothing on success. Fields that were not given are never passed to
// `set` and keep their defaults; `seen` tells the caller which ones were, so required fields are
// checked there. As a Material, ["granite", 0.8] calls `set` with index 0 and then 1, just as the
// object form does for its two names.
std::optional<Refusal> read_record(std::string_view record, const Node& n, const std::vector<std::string_view>& fields,
                                   std::vector<bool>& seen, const Setter& set) {
    seen.assign(fields.size(), false);
    if (n.kind == Kind::object) {
        std::set<std::string_view> keys;
        for (const auto& [k, v] : n.members) {
            // Checked before the name is looked up, so an unknown key given twice is refused
            // although a single unknown key is ignored.
            if (!keys.insert(k).second) return Refusal{"duplicate field `" + k + "` in " + std::string(record)};
            for (std::size_t i = 0; i < fields.size(); ++i) {
                if (fields[i] != k) continue;
                seen[i] = true;
                if (auto r = set(i, v)) return r;
                break;
            }
        }
        return std::nullopt;
    }
    if (n.kind == Kind::array) {
        // Extra values have no field to go to and are refused. A shorter array is accepted, and
        // the fields past its end stay unseen.
        if (n.items.size() > fields.size())
            return Refusal{"too many elements for " + std::string(record)};
        for (std::size_t i = 0; i < n.items.size(); ++i) {
            seen[i] = true;
            if (auto r = set(i, n.items[i])) return r;
        }
        return std::nullopt;
    }
    return Refusal{"expected " + std::string(record) + " as object or array, found " + std::string(kind_name(n))};
}

// Joins a nullable read to its field in the form a Setter returns. On a refusal the field is left
// as it was.
template <typename T>
std::optional<Refusal> store(std::optional<T>& into, Read<std::optional<T>> v) {
    if (!v) return v.error();
    into = std::move(*v);
    return std::nullopt;
}

// Both fields are required, and neither may be null because their readers are called without
// nullable.
Read<Material> read_material(const Node& n) {
    static const std::vector<std::string_view> fields = {"name", "score"};
    Material m;
    std::vector<bool> seen;
    auto r = read_record("Material", n, fields, seen, [&](std::size_t i, const Node& v) -> std::optional<Refusal> {
        if (i == 0) {
            auto s = read_string("name", v);
            if (!s) return s.error();
            m.name = std::move(*s);
        } else {
            auto f = read_float("score", v);
            if (!f) return f.error();
            m.score = *f;
        }
        return std::nullopt;
    });
    if (r) return std::unexpected(*r);
    if (!seen[0]) return std::unexpected(Refusal{"missing field `name`"});
    if (!seen[1]) return std::unexpected(Refusal{"missing field `score`"});
    return m;
}

// One unreadable or null number refuses the whole map, and with it the line.
Read<std::map<std::string, float>> read_components(const Node& n) {
    if (n.kind != Kind::object) return std::unexpected(refuse("components", "expected object"));
    std::map<std::string, float> out;
    for (const auto& [k, v] : n.members) {
        auto f = read_float("components", v);
        if (!f) return std::unexpected(f.error());
        out[k] = *f;  // a repeated name keeps its last number
    }
    return out;
}

Read<std::vector<Material>> read_materials(const Node& n) {
    if (n.kind != Kind::array) return std::unexpected(refuse("materials", "expected array"));
    std::vector<Material> out;
    for (const auto& item : n.items) {
        auto m = read_material(item);
        if (!m) return std::unexpected(m.error());
        out.push_back(std::move(*m));
    }
    return out;
}

// Every score is optional, so an empty object or array gives a Scores with nothing set and there
// is no check of `seen` at the end.
Read<Scores> read_scores(const Node& n) {
    // The order is part of the format, since array values are matched by position. It also fixes
    // the indexes used below: the first eleven go through `numbers`, 11 to 18 through the switch.
    // Inserting a name in the middle means shifting both.
    static const std::vector<std::string_view> fields = {
        "aesthetic",      "vuzaviz_score",    "vuzaviz_clip",       "vuzaviz_probe", "vuzaviz_heuristic",
        "monochrome_conf", "chroma_mean",     "grey_frac",          "stone_tone_delta_e", "glcm_contrast",
        "glcm_homogeneity", "components",     "region_score",       "region_coverage", "regions",
        "materials",      "domain",           "domain_conf",        "stone_material_conf"};
    Scores s;
    // Runs parallel to the first eleven names above, where key and member names may differ: index
    // 2 is the key "vuzaviz_clip" and fills s.clip.
    std::optional<double>* numbers[] = {&s.aesthetic,          &s.vuzaviz_score,   &s.clip,          &s.probe,
                                        &s.heuristic,          &s.monochrome_conf, &s.chroma_mean,   &s.grey_frac,
                                        &s.stone_tone_delta_e, &s.glcm_contrast,   &s.glcm_homogeneity};
    std::vector<bool> seen;
    auto r = read_record("Scores", n, fields, seen, [&](std::size_t i, const Node& v) -> std::optional<Refusal> {
        std::string_view name = fields[i];
        // Read in single precision, as the worker computes them, then widened.
        auto num = [name](const Node& x) -> Read<double> {
            auto f = read_float(name, x);
            if (!f) return std::unexpected(f.error());
            // The widened value keeps the float's rounding: 0.1 is stored as about 0.10000000149,
            // not as the double nearest to 0.1.
            return static_cast<double>(*f);
        };
        if (i < 11) return store(*numbers[i], nullable<double>(v, num));
        switch (i) {
            case 11: return store(s.components, nullable<std::map<std::string, float>>(v, read_components));
            case 12: return store(s.region_score, nullable<double>(v, num));
            case 13: return store(s.region_coverage, nullable<double>(v, num));
            case 14:
                // Null has to leave the field absent; converting it would store a present JSON
                // null instead. Any other value is kept as it came, without a check of its shape.
                if (v.kind == Kind::null) s.regions.reset();
                else s.regions = json_tree::to_value(v);
                return std::nullopt;
            case 15: return store(s.materials, nullable<std::vector<Material>>(v, read_materials));
            case 16: return store(s.domain, nullable<std::string>(v, [](const Node& x) { return read_string("domain", x); }));
            case 17: return store(s.domain_conf, nullable<double>(v, num));
            // Index 18, the last name. read_record never passes an index beyond the list, but a
            // name appended to it would land here until it gets its own case.
            default: return store(s.stone_material_conf, nullable<double>(v, num));
        }
    });
    if (r) return std::unexpected(*r);
    return s;
}

// All six fields may be missing or null. As with the scores, the list order is both the array
// layout and the switch numbering.
Read<ClassResult> read_class(const Node& n) {
    static const std::vector<std::string_view> fields = {"color_mode", "style", "subjects", "is_photo", "has_text", "rating"};
    ClassResult c;
    std::vector<bool> seen;
    auto r = read_record("ClassResult", n, fields, seen, [&](std::size_t i, const Node& v) -> std::optional<Refusal> {
        std::string_view name = fields[i];
        auto str = [name](const Node& x) { return read_string(name, x); };
        auto boolean = [name](const Node& x) { return read_bool(name, x); };
        switch (i) {
            case 0: return store(c.color_mode, nullable<std::string>(v, str));
            case 1: return store(c.style, nullable<std::string>(v, str));
            case 2: return store(c.subjects, nullable<std::uint32_t>(v, [](const Node& x) { return read_u32("subjects", x); }));
            case 3: return store(c.is_photo, nullable<bool>(v, boolean));
            case 4: return store(c.has_text, nullable<bool>(v, boolean));
            default: return store(c.rating, nullable<std::string>(v, str));
        }
    });
    if (r) return std::unexpected(*r);
    return c;
}

// Only the id is required. A missing class or scores leaves an empty record, while an explicit
// null for either is refused.
Read<WorkerOutput> read_output(const Node& n) {
    static const std::vector<std::string_view> fields = {"id", "class", "scores", "phash", "error", "provenance"};
    WorkerOutput out;
    std::vector<bool> seen;
    auto r = read_record("WorkerOutput", n, fields, seen, [&](std::size_t i, const Node& v) -> std::optional<Refusal> {
        switch (i) {
            case 0: {
                auto s = read_string("id", v);
                if (!s) return s.error();
                out.id = std::move(*s);
                return std::nullopt;
            }
            case 1: {
                // read_class would refuse null as well, but its message would name the record and
                // not the key `class`.
                if (v.kind == Kind::null) return refuse("class", "null");
                auto c = read_class(v);
                if (!c) return c.error();
                out.class_result = std::move(*c);
                return std::nullopt;
            }
            case 2: {
                if (v.kind == Kind::null) return refuse("scores", "null");
                auto s = read_scores(v);
                if (!s) return s.error();
                out.scores = std::move(*s);
                return std::nullopt;
            }
            case 3: return store(out.phash, nullable<std::string>(v, [](const Node& x) { return read_string("phash", x); }));
            case 4: return store(out.error, nullable<std::string>(v, [](const Node& x) { return read_string("error", x); }));
            default:
                if (v.kind == Kind::null) out.provenance.reset();
                else out.provenance = json_tree::to_value(v);
                return std::nullopt;
        }
    });
    if (r) return std::unexpected(*r);
    // A null id has already been refused by read_string, so this catches only an id that was not
    // given, including an empty object or array.
    if (!seen[0]) return std::unexpected(Refusal{"missing field `id`"});
    return out;
}

ParseError located(std::string message, std::string_view text, std::size_t offset) {
    ParseError e{std::move(message), 1, 1};
    for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
        if (text[i] == '\n') {
            ++e.line;
            e.column = 1;
        } else {
            ++e.column;
        }
    }
    return e;
}

}  // namespace

std::string ParseError::describe() const {
    return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// Works in three stages: JSON syntax, the type of the top-level value, then the fields. Any
// refusal discards the whole line, so a caller never gets a partly filled record.
std::expected<WorkerOutput, ParseError> parse_output(std::string_view line) {
    auto tree = json_tree::parse(line);
    // Only a syntax error carries an offset of its own.
    if (!tree) return std::unexpected(located(tree.error().message, line, tree.error().offset));
    if (tree->kind != Kind::object && tree->kind != Kind::array)
        return std::unexpected(located("expected WorkerOutput as object or array", line, line.size()));
    auto out = read_output(*tree);
    // The record readers work on the tree, so a refusal points at the line's end.
    if (!out) return std::unexpected(located(out.error().message, line, line.size()));
    // The local result has a different error type from the one returned, so the record is moved
    // out of it explicitly to avoid a copy.
    return std::move(*out);
}

}  // namespace gf::worker
