#include "http/json_fields.hpp"

#include "core/json_text.hpp"

namespace gf::http::json_fields {

namespace json = boost::json;

std::string describe(const json::value& v) {
    switch (v.kind()) {
        case json::kind::null: return "null";
        case json::kind::bool_: return std::string("boolean `") + (v.get_bool() ? "true" : "false") + "`";
        case json::kind::int64: return "integer `" + std::to_string(v.get_int64()) + "`";
        case json::kind::uint64: return "integer `" + std::to_string(v.get_uint64()) + "`";
        case json::kind::double_: return "floating point `" + core::format_double(v.get_double()) + "`";
        case json::kind::string: return "string " + core::to_ordered_json(v);
        case json::kind::array: return "sequence";
        case json::kind::object: return "map";
    }
    return "value";
}

std::string invalid_type(const json::value& v, std::string_view expected) {
    return "invalid type: " + describe(v) + ", expected " + std::string(expected);
}

std::expected<const json::object*, std::string> object(const json::value& v, std::string_view expected) {
    if (!v.is_object()) return std::unexpected(invalid_type(v, expected));
    return &v.get_object();
}

namespace {
std::string missing(std::string_view key) { return "missing field `" + std::string(key) + "`"; }
}  // namespace

std::expected<std::optional<std::string>, std::string> optional_text(const json::object& o, std::string_view key) {
    auto it = o.find(key);
    if (it == o.end() || it->value().is_null()) return std::optional<std::string>{};
    if (!it->value().is_string()) return std::unexpected(invalid_type(it->value(), "a string"));
    return std::optional<std::string>(std::string(it->value().get_string()));
}

std::expected<std::string, std::string> text(const json::object& o, std::string_view key) {
    auto it = o.find(key);
    if (it == o.end()) return std::unexpected(missing(key));
    if (!it->value().is_string()) return std::unexpected(invalid_type(it->value(), "a string"));
    return std::string(it->value().get_string());
}

std::expected<std::vector<std::string>, std::string> text_list(const json::object& o, std::string_view key) {
    auto it = o.find(key);
    if (it == o.end()) return std::unexpected(missing(key));
    if (!it->value().is_array()) return std::unexpected(invalid_type(it->value(), "a sequence"));
    std::vector<std::string> out;
    for (const auto& e : it->value().get_array()) {
        if (!e.is_string()) return std::unexpected(invalid_type(e, "a string"));
        out.emplace_back(e.get_string());
    }
    return out;
}

std::expected<std::optional<bool>, std::string> optional_bool(const json::object& o, std::string_view key) {
    auto it = o.find(key);
    if (it == o.end() || it->value().is_null()) return std::optional<bool>{};
    if (!it->value().is_bool()) return std::unexpected(invalid_type(it->value(), "a boolean"));
    return std::optional<bool>(it->value().get_bool());
}

std::expected<std::optional<std::uint64_t>, std::string> optional_u64(const json::object& o, std::string_view key) {
    auto it = o.find(key);
    if (it == o.end() || it->value().is_null()) return std::optional<std::uint64_t>{};
    const auto& v = it->value();
    if (v.is_uint64()) return std::optional<std::uint64_t>(v.get_uint64());
    if (v.is_int64() && v.get_int64() >= 0) return std::optional<std::uint64_t>(static_cast<std::uint64_t>(v.get_int64()));
    return std::unexpected(invalid_type(v, "u64"));
}

}  // namespace gf::http::json_fields
