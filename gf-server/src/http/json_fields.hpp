#pragma once
// Readers for JSON body records (T::from_json), with the error texts the
// 422 refusal carries: "missing field `files`", "invalid type: integer `5`,
// expected a string".
#include <boost/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gf::http::json_fields {

// "integer `5`", "string \"x\"", "sequence", "map", "null", ...
std::string describe(const boost::json::value& v);
std::string invalid_type(const boost::json::value& v, std::string_view expected);

std::expected<const boost::json::object*, std::string> object(const boost::json::value& v,
                                                              std::string_view expected = "a map");

// A request body as one JSON value, at most 128 levels deep; the error is
// the parser's message and where it stopped (" at line 1 column 5").
std::expected<boost::json::value, std::string> parse_body(std::string_view text);

// The keys that occur more than once in the top-level object of `text`
// (one JSON value). The parsed value keeps only one of them, so this is
// read from the text itself.
std::vector<std::string> repeated_top_level_keys(std::string_view text);

// While one exists on this thread, the readers below refuse a key of
// `top` that is among `keys` with "duplicate field `k`". read_json opens
// one around T::from_json: a key the record reads may not repeat, while a
// key it does not define is skipped however often it comes.
class RepeatedKeys {
public:
    RepeatedKeys(const boost::json::object* top, std::vector<std::string> keys);
    ~RepeatedKeys();
    RepeatedKeys(const RepeatedKeys&) = delete;
    RepeatedKeys& operator=(const RepeatedKeys&) = delete;

    // The refusal for `key` of `o`, if it repeats.
    static std::optional<std::string> refusal(const boost::json::object& o, std::string_view key);

private:
    const boost::json::object* top_;
    std::vector<std::string> keys_;
    RepeatedKeys* outer_;
};

// A member that is null counts as absent for the optional readers.
std::expected<std::string, std::string> text(const boost::json::object& o, std::string_view key);
std::expected<std::optional<std::string>, std::string> optional_text(const boost::json::object& o,
                                                                     std::string_view key);
std::expected<std::vector<std::string>, std::string> text_list(const boost::json::object& o, std::string_view key);
std::expected<std::optional<bool>, std::string> optional_bool(const boost::json::object& o, std::string_view key);
std::expected<std::optional<std::uint64_t>, std::string> optional_u64(const boost::json::object& o,
                                                                      std::string_view key);

}  // namespace gf::http::json_fields
