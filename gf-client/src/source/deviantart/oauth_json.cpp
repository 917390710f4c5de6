/*
 * Reads typed fields out of parsed JSON and words each refusal as text. Record::open accepts a
 * value as an object or a positional array, and the field readers then ask Record::get for a
 * pointer and check its kind. They differ in what they do with an absent or null field.
 * Separately, top_level_keys runs over the raw text to collect keys with their repeats, which
 * duplicate_field checks, because a parsed object no longer shows them.
 */
#include "source/deviantart/oauth_json.hpp"

#include "gf/client/text.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <limits>

namespace gf::client::oauth {

std::string describe_json(const json::value& v) {
    switch (v.kind()) {
        case json::kind::null: return "null";
        case json::kind::bool_: return fmt::format("boolean `{}`", v.get_bool());
        case json::kind::int64: return fmt::format("integer `{}`", v.get_int64());
        case json::kind::uint64: return fmt::format("integer `{}`", v.get_uint64());
        case json::kind::double_: return fmt::format("floating point `{}`", v.get_double());
        // Upstream text inside an error is cut to the body-preview length.
        case json::kind::string:
            // Cut before serializing, so the quotes and escapes stay whole; the printed text can
            // therefore be longer than kPreviewChars.
            return fmt::format("string {}", json::serialize(json::string(truncate_chars(v.get_string(), kPreviewChars))));
        case json::kind::array: return "sequence";
        case json::kind::object: return "map";
    }
    return "value";
}

std::string invalid_type(const json::value& v, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", describe_json(v), expected);
}

// The record keeps pointers into v and a view of name, so both must outlive it. With fields 3 and
// required 1, an array of 4 is refused as too long and an empty one as too short, while an array
// of 2 is accepted and its third field reads as absent. For an object nothing is checked here: a
// missing required key shows up only when its reader asks for it.
Read<Record> Record::open(const json::value& v, std::string_view name, std::size_t fields,
                          std::size_t required) {
    if (const json::object* o = v.if_object()) return Record(o, nullptr, name, fields);
    if (const json::array* a = v.if_array()) {
        if (a->size() > fields)
            return std::unexpected(fmt::format("invalid length {}, expected fewer elements in array", a->size()));
        Record r(nullptr, a, name, fields);
        if (a->size() < required) return std::unexpected(r.missing(""));
        return r;
    }
    return std::unexpected(invalid_type(v, fmt::format("struct {}", name)));
}

// open sets exactly one of object_ and array_. The object form ignores index and the array form
// ignores key, so callers must pass a pair that names the same field.
const json::value* Record::get(std::size_t index, std::string_view key) const {
    if (object_) return object_->if_contains(key);
    if (index < array_->size()) return &(*array_)[index];
    return nullptr;
}

// The array form has no use for key and names the whole record instead, which is why open can pass
// an empty one.
std::string Record::missing(std::string_view key) const {
    if (object_) return fmt::format("missing field `{}`", key);
    return fmt::format("invalid length {}, expected struct {} with {} element{}", array_->size(), name_, fields_,
                       fields_ == 1 ? "" : "s");
}

// A null counts as present and is refused as a wrong type, not as a missing field.
Read<std::string> required_text(const Record& r, std::size_t index, std::string_view key) {
    const json::value* v = r.get(index, key);
    if (!v) return std::unexpected(r.missing(key));
    if (!v->is_string()) return std::unexpected(invalid_type(*v, "a string"));
    return std::string(v->get_string());
}

// Only absence gives the empty string; an explicit null is still a type error.
Read<std::string> text_or_empty(const Record& r, std::size_t index, std::string_view key) {
    const json::value* v = r.get(index, key);
    if (!v) return std::string();
    if (!v->is_string()) return std::unexpected(invalid_type(*v, "a string"));
    return std::string(v->get_string());
}

// Unlike text_or_empty, this takes null as absent, and an empty string stays distinct from no
// value.
Read<std::optional<std::string>> optional_text(const Record& r, std::size_t index, std::string_view key) {
    const json::value* v = r.get(index, key);
    if (!v || v->is_null()) return std::optional<std::string>{};
    if (!v->is_string()) return std::unexpected(invalid_type(*v, "a string"));
    return std::optional<std::string>(std::string(v->get_string()));
}

// Absent reads as false, but null, 0 and "true" are refused: nothing is converted to a boolean.
Read<bool> bool_or_false(const Record& r, std::size_t index, std::string_view key) {
    const json::value* v = r.get(index, key);
    if (!v) return false;
    if (!v->is_bool()) return std::unexpected(invalid_type(*v, "a boolean"));
    return v->get_bool();
}

namespace {

// Whole non-negative JSON integers only; 5.0 and 1e3 are refused like serde does.
Read<std::uint64_t> unsigned_value(const json::value& v, std::uint64_t max, std::string_view what) {
    // The parser stores an integer as int64 when it fits and as uint64 only above that range, so
    // both kinds must be handled: 5 arrives as int64, 18446744073709551615 as uint64.
    if (v.is_uint64()) {
        if (v.get_uint64() > max) return std::unexpected(fmt::format("invalid value: {}, expected {}", describe_json(v), what));
        return v.get_uint64();
    }
    if (v.is_int64()) {
        std::int64_t i = v.get_int64();
        // The sign is tested before the cast; otherwise -1 would turn into the largest uint64 and
        // pass the u64 limit.
        if (i < 0 || static_cast<std::uint64_t>(i) > max)
            return std::unexpected(fmt::format("invalid value: {}, expected {}", describe_json(v), what));
        return static_cast<std::uint64_t>(i);
    }
    // Doubles end here too, whatever their value, along with strings, null and containers.
    return std::unexpected(invalid_type(v, what));
}

}  // namespace

Read<std::uint64_t> required_u64(const Record& r, std::size_t index, std::string_view key) {
    const json::value* v = r.get(index, key);
    if (!v) return std::unexpected(r.missing(key));
    return unsigned_value(*v, std::numeric_limits<std::uint64_t>::max(), "u64");
}

Read<std::uint64_t> u64_or_zero(const Record& r, std::size_t index, std::string_view key) {
    const json::value* v = r.get(index, key);
    if (!v) return std::uint64_t{0};
    return unsigned_value(*v, std::numeric_limits<std::uint64_t>::max(), "u64");
}

Read<std::uint32_t> u32_or_zero(const Record& r, std::size_t index, std::string_view key) {
    const json::value* v = r.get(index, key);
    if (!v) return std::uint32_t{0};
    // The limit is checked at 64 bits, so 4294967296 is refused rather than wrapped to 0 by the
    // cast below.
    auto n = unsigned_value(*v, std::numeric_limits<std::uint32_t>::max(), "u32");
    if (!n) return std::unexpected(std::move(n.error()));
    return static_cast<std::uint32_t>(*n);
}

Read<std::optional<std::uint64_t>> optional_u64(const Record& r, std::size_t index, std::string_view key) {
    const json::value* v = r.get(index, key);
    // Null is let through here, while u64_or_zero hands it to unsigned_value, which refuses it.
    if (!v || v->is_null()) return std::optional<std::uint64_t>{};
    auto n = unsigned_value(*v, std::numeric_limits<std::uint64_t>::max(), "u64");
    if (!n) return std::unexpected(std::move(n.error()));
    return std::optional<std::uint64_t>(*n);
}

Read<json::value> parse_one(std::string_view text) {
    boost::system::error_code ec;
    // With an error code, bad syntax is reported through ec instead of thrown; the library's
    // message becomes the refusal.
    json::value v = json::parse(text, ec);
    if (ec) return std::unexpected(ec.message());
    return v;
}

namespace {

// Follows the parse only far enough to see the keys of the outermost object.
struct TopKeyHandler {
    // basic_parser requires these four limits of its handler; the largest size_t leaves sizes
    // effectively unbounded.
    static constexpr std::size_t max_object_size = std::size_t(-1);
    static constexpr std::size_t max_array_size = std::size_t(-1);
    static constexpr std::size_t max_key_size = std::size_t(-1);
    static constexpr std::size_t max_string_size = std::size_t(-1);

    // Number of containers open at this point; the keys of the outermost object are met at depth
    // 1.
    int depth = 0;
    bool top_is_object = false;
    // Holds the pieces of a key that the parser delivers in more than one call.
    std::string partial;
    std::vector<std::string> keys;

    // Returning true from a callback tells the parser to go on; no callback here stops it.
    bool on_document_begin(boost::system::error_code&) { return true; }
    bool on_document_end(boost::system::error_code&) { return true; }
    bool on_object_begin(boost::system::error_code&) {
        // Only a container opened at depth 0 is the outermost. For [{"a":1}] the array raises
        // depth to 1 first, so the flag stays false and "a", met at depth 2, is not recorded.
        if (depth == 0) top_is_object = true;
        ++depth;
        return true;
    }
    bool on_object_end(std::size_t, boost::system::error_code&) { --depth; return true; }
    bool on_array_begin(boost::system::error_code&) { ++depth; return true; }
    bool on_array_end(std::size_t, boost::system::error_code&) { --depth; return true; }
    bool on_key_part(std::string_view s, std::size_t, boost::system::error_code&) {
        if (depth == 1 && top_is_object) partial.append(s);
        return true;
    }
    // Receives the last piece of a key, or all of it when there was no on_key_part call, so the
    // pieces kept so far are joined with s before the key is stored.
    bool on_key(std::string_view s, std::size_t, boost::system::error_code&) {
        if (depth == 1 && top_is_object) {
            partial.append(s);
            keys.push_back(std::move(partial));
            partial.clear();
        }
        return true;
    }
    bool on_string_part(std::string_view, std::size_t, boost::system::error_code&) { return true; }
    bool on_string(std::string_view, std::size_t, boost::system::error_code&) { return true; }
    bool on_number_part(std::string_view, boost::system::error_code&) { return true; }
    bool on_int64(std::int64_t, std::string_view, boost::system::error_code&) { return true; }
    bool on_uint64(std::uint64_t, std::string_view, boost::system::error_code&) { return true; }
    bool on_double(double, std::string_view, boost::system::error_code&) { return true; }
    bool on_bool(bool, boost::system::error_code&) { return true; }
    bool on_null(boost::system::error_code&) { return true; }
    bool on_comment_part(std::string_view, boost::system::error_code&) { return true; }
    bool on_comment(std::string_view, boost::system::error_code&) { return true; }
};

}  // namespace

// {"a":{"b":1},"a":2} gives "a" twice and no "b".
std::vector<std::string> top_level_keys(std::string_view text) {
    json::basic_parser<TopKeyHandler> p{json::parse_options{}};
    boost::system::error_code ec;
    // The false means that no more input follows. ec is not looked at: text that breaks off midway
    // gives the keys met up to there, and syntax errors are reported by parse_one instead.
    p.write_some(false, text.data(), text.size(), ec);
    if (!p.handler().top_is_object) return {};
    return std::move(p.handler().keys);
}

std::optional<std::string> duplicate_field(const std::vector<std::string>& keys,
                                           std::initializer_list<std::string_view> known) {
    // The order of known decides, not that of the text: with known a, b and keys b, b, a, a the
    // refusal names a.
    for (std::string_view k : known) {
        if (std::count(keys.begin(), keys.end(), k) > 1) return fmt::format("duplicate field `{}`", k);
    }
    return std::nullopt;
}

}  // namespace gf::client::oauth
