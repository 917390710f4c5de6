#pragma once
// GET /assets/{name}: the style sheets, script, icon and manifest compiled
// into the program, with a content-hash validator so that a browser
// revalidates on every use and gets an empty 304 when its copy is current.
#include "handlers/system/asset_tag.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

#include <boost/asio.hpp>

#include <array>
#include <string>
#include <string_view>

namespace gf::handlers {

// The only names served; each is the file assets/<name> of the build.
inline constexpr std::array<std::string_view, 5> asset_names = {
    "style.css", "triage.css", "triage.js", "icon.svg", "manifest.webmanifest"};

// Content type by the text after the last dot (the whole name without a
// dot), compared exactly; unknown extensions are "application/octet-stream".
std::string_view asset_content_type(std::string_view name);

boost::asio::awaitable<http::Response> serve_asset(http::Request& req);

}  // namespace gf::handlers
