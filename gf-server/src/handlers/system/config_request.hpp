#pragma once
// The inputs of GET and POST /system/config: which file (query) and, for a
// save, the new text (JSON body).
#include "core/config_file.hpp"
#include "http/query_fields.hpp"

#include <boost/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace gf::handlers {

struct ConfigQuery {
    core::ConfigFile file = core::ConfigFile::settings;
    std::optional<std::uint8_t> defaults;
    bool wants_factory_text() const { return defaults == 1; }

    static std::expected<ConfigQuery, std::string> from_query(const http::QueryFields& q);
};

struct SaveConfig {
    std::string text;
    static std::expected<SaveConfig, std::string> from_json(const boost::json::value& v);
};

}  // namespace gf::handlers
