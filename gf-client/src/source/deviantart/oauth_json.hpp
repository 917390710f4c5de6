#pragma once
// Strict readers for the reply records of the two OAuth sites. A record is a
// JSON object (unknown keys ignored) or an array of its fields by position;
// every helper names what it expected, so one bad element explains why a
// whole reply was refused.
#include <boost/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Declares `var` from a Read<T>, or returns its refusal from the enclosing reader.
#define GF_READ(var, expr)                                            \
    auto var##_r = (expr);                                            \
    if (!var##_r) return std::unexpected(std::move(var##_r.error())); \
    auto var = std::move(*var##_r)

namespace gf::client::oauth {

namespace json = boost::json;

template <typename T>
using Read = std::expected<T, std::string>;

// "null", "integer `5`", "string \"x\"", "map" …: the found side of a type error.
std::string describe_json(const json::value& v);
std::string invalid_type(const json::value& v, std::string_view expected);

// One record being read. Fields are looked up by key (object form) or by
// position (array form); a missing field is a null pointer.
class Record {
public:
    // `fields`: how many fields the record declares; `required`: how many
    // leading fields have no default (they decide the short-array message).
    static Read<Record> open(const json::value& v, std::string_view name, std::size_t fields,
                             std::size_t required = 0);

    const json::value* get(std::size_t index, std::string_view key) const;

    // The array-form refusal of a record whose required field is missing.
    std::string missing(std::string_view key) const;

private:
    Record(const json::object* o, const json::array* a, std::string_view name, std::size_t fields)
        : object_(o), array_(a), name_(name), fields_(fields) {}
    const json::object* object_;
    const json::array* array_;
    std::string_view name_;
    std::size_t fields_;
};

Read<std::string> required_text(const Record& r, std::size_t index, std::string_view key);
Read<std::string> text_or_empty(const Record& r, std::size_t index, std::string_view key);
Read<std::optional<std::string>> optional_text(const Record& r, std::size_t index, std::string_view key);
Read<bool> bool_or_false(const Record& r, std::size_t index, std::string_view key);
Read<std::uint64_t> required_u64(const Record& r, std::size_t index, std::string_view key);
Read<std::uint64_t> u64_or_zero(const Record& r, std::size_t index, std::string_view key);
Read<std::uint32_t> u32_or_zero(const Record& r, std::size_t index, std::string_view key);
// Missing or null reads as absent.
Read<std::optional<std::uint64_t>> optional_u64(const Record& r, std::size_t index, std::string_view key);

// A list field: absent gives the empty list; null or any non-array is an error.
template <typename T, typename F>
Read<std::vector<T>> list_of(const Record& r, std::size_t index, std::string_view key, F&& read_one) {
    std::vector<T> out;
    const json::value* v = r.get(index, key);
    if (!v) return out;
    const json::array* a = v->if_array();
    if (!a) return std::unexpected(invalid_type(*v, "a sequence"));
    out.reserve(a->size());
    for (const json::value& e : *a) {
        Read<T> one = read_one(e);
        if (!one) return std::unexpected(std::move(one.error()));
        out.push_back(std::move(*one));
    }
    return out;
}

// An optional record field: absent or null is no record.
template <typename T, typename F>
Read<std::optional<T>> optional_record(const Record& r, std::size_t index, std::string_view key, F&& read_one) {
    const json::value* v = r.get(index, key);
    if (!v || v->is_null()) return std::optional<T>{};
    Read<T> one = read_one(*v);
    if (!one) return std::unexpected(std::move(one.error()));
    return std::optional<T>(std::move(*one));
}

// A record field that must be there (missing or null is an error).
template <typename T, typename F>
Read<T> required_record(const Record& r, std::size_t index, std::string_view key, F&& read_one) {
    const json::value* v = r.get(index, key);
    if (!v) return std::unexpected(r.missing(key));
    return read_one(*v);
}

// Parses `text` as exactly one JSON value (white space around it allowed).
Read<json::value> parse_one(std::string_view text);

// Keys of the top-level object of `text` in the order written, repeats kept
// (a parsed value keeps only one of each). Empty when the text is no object.
std::vector<std::string> top_level_keys(std::string_view text);

// The first of `known` that occurs twice among `keys`, as a refusal text.
std::optional<std::string> duplicate_field(const std::vector<std::string>& keys,
                                           std::initializer_list<std::string_view> known);

}  // namespace gf::client::oauth
