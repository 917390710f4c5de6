#pragma once
// GET /settings: the facts of the install for everyone; the settings editor,
// folder buttons, restart and quit only for the computer running the program.
#include "handlers/app_state.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

#include <boost/asio.hpp>

#include <expected>
#include <string>
#include <string_view>

namespace gf::handlers {

// The page's HTML, or the renderer's error; `local` chooses the panels.
std::expected<std::string, std::string> render_settings_page(const AppState& state, bool local);

boost::asio::awaitable<http::Response> settings_page(const AppState& state, http::Request& req);

}  // namespace gf::handlers
