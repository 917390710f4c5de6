#pragma once
// Page rendering: every page is a template of its own placed in the shared
// layout (templates/base.html). Templates are mustache and escape by default.
#include "http/response.hpp"

#include <kainjow/mustache.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace gf::pages {

using Data = kainjow::mustache::data;

// Renders templates/<name>.html with `data` into the layout under `title`;
// templates/<name>.head.html, when it exists, fills the layout's head slot
// (rendered with the same data). Unknown names are a programming error and
// throw std::out_of_range (a test renders every page).
std::string render_page(std::string_view name, std::string_view title, const Data& data = Data{});

// 200 "text/html; charset=utf-8" with render_page's text.
http::Response page_reply(std::string_view name, std::string_view title, const Data& data = Data{});

// The bytes of an embedded file by its name relative to gf-server
// ("assets/style.css", "templates/base.html"), if there is one.
std::optional<std::string_view> embedded_file(std::string_view name);

}  // namespace gf::pages
