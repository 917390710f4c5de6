/*
 * Turns the query fields and the JSON body into typed requests, handing the first field error back
 * as text.
 */
#include "handlers/system/config_request.hpp"

#include "http/json_fields.hpp"

namespace gf::handlers {

std::expected<ConfigQuery, std::string> ConfigQuery::from_query(const http::QueryFields& q) {
    ConfigQuery out;
    auto file = q.optional_text("file");
    if (!file) return std::unexpected(file.error());
    // The outer result is a failed read, the inner one an absent field; absent keeps the default,
    // settings. Names match exactly, so "Keys" is refused.
    if (*file) {
        if (**file == "settings") out.file = core::ConfigFile::settings;
        else if (**file == "keys") out.file = core::ConfigFile::keys;
        else return std::unexpected("unknown variant `" + **file + "`, expected `settings` or `keys`");
    }
    // Absent stays empty; a value such as 0 is kept, but only 1 asks for the factory text.
    auto defaults = q.optional_number<std::uint8_t>("defaults");
    if (!defaults) return std::unexpected(defaults.error());
    out.defaults = *defaults;
    return out;
}

std::expected<SaveConfig, std::string> SaveConfig::from_json(const boost::json::value& v) {
    auto obj = http::json_fields::object(v, "struct SaveConfig");
    if (!obj) return std::unexpected(obj.error());
    auto text = http::json_fields::text(**obj, "text");
    if (!text) return std::unexpected(text.error());
    return SaveConfig{std::move(*text)};
}

}  // namespace gf::handlers
