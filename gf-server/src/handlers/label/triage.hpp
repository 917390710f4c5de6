#pragma once
// The triage page (GET /triage) and the short address GET /label, which
// opens it on every cached image.
#include "handlers/app_state.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

#include <boost/asio.hpp>

#include <expected>
#include <filesystem>
#include <string>

namespace gf::handlers {

// The page's HTML; the labels file path is shown in its footer.
std::expected<std::string, std::string> render_triage_page(const std::filesystem::path& labels_file);

boost::asio::awaitable<http::Response> triage_page(const AppState& state, http::Request& req);
boost::asio::awaitable<http::Response> label_redirect(http::Request& req);

}  // namespace gf::handlers
