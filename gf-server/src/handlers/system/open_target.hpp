#pragma once
// POST /system/open: shows one folder of the installation (or the settings
// file) in the desktop's own programs. Only the four named targets exist, so
// no request can choose an arbitrary path.
#include "handlers/app_state.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

#include <boost/asio.hpp>
#include <boost/json.hpp>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace gf::handlers {

struct OpenReq {
    std::string what;
    static std::expected<OpenReq, std::string> from_json(const boost::json::value& v);
};

// "home", "cache", "datasets" or "config", matched exactly; none otherwise.
std::optional<std::filesystem::path> open_target_path(const AppState& state, const std::string& what);

boost::asio::awaitable<http::Response> open_target(const AppState& state, http::Request& req);

}  // namespace gf::handlers
