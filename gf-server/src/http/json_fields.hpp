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

// A member that is null counts as absent for the optional readers.
std::expected<std::string, std::string> text(const boost::json::object& o, std::string_view key);
std::expected<std::optional<std::string>, std::string> optional_text(const boost::json::object& o,
                                                                     std::string_view key);
std::expected<std::vector<std::string>, std::string> text_list(const boost::json::object& o, std::string_view key);
std::expected<std::optional<bool>, std::string> optional_bool(const boost::json::object& o, std::string_view key);
std::expected<std::optional<std::uint64_t>, std::string> optional_u64(const boost::json::object& o,
                                                                      std::string_view key);

}  // namespace gf::http::json_fields
