#pragma once
// GET /assets/{name}: the style sheets, scripts, icon and manifest compiled
// into the program, with a content-hash validator. Under the build's
// versioned address (?v=<asset version>) an asset may be kept for good;
// under any other a browser revalidates on every use and gets an empty 304
// when its copy is current.
#include "handlers/system/asset_tag.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

#include <boost/asio.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gf::handlers {

// The only names served: the files assets/<name> of the build.
std::vector<std::string_view> asset_names();

// What is sent for an asset: its bytes, where a module's imports of its
// neighbours ("./x.js") carry the build's asset version so that the whole
// module graph is fetched under versioned addresses.
std::optional<std::string_view> served_asset(std::string_view name);

// Content type by the text after the last dot (the whole name without a
// dot), compared exactly; unknown extensions are "application/octet-stream".
std::string_view asset_content_type(std::string_view name);

boost::asio::awaitable<http::Response> serve_asset(http::Request& req);

}  // namespace gf::handlers
