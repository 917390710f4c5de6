#pragma once
// Page rendering: every page is a template of its own placed in the shared
// layout (templates/base.html). Templates are mustache and every inserted
// value is escaped with html_escape.
#include "http/response.hpp"

#include <kainjow/mustache.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace gf::pages {

using Data = kainjow::mustache::data;

// Renders templates/<name>.html with `data` into the layout under `title`;
// templates/<name>.head.html, when it exists, fills the layout's head slot
// (rendered with the same data). The error names the template that failed:
// an unknown page, a template that does not parse, or a failed render.
std::expected<std::string, std::string> try_render_page(std::string_view name, std::string_view title,
                                                        const Data& data = Data{});

// try_render_page's text, or "Template error: " followed by its error.
// Never throws.
std::string render_page(std::string_view name, std::string_view title, const Data& data = Data{});

// 200 "text/html; charset=utf-8" with render_page's text.
http::Response page_reply(std::string_view name, std::string_view title, const Data& data = Data{});

// The version of the build's web assets: a hash over every embedded
// assets/ file, 16 hex digits. Pages name their assets as
// "/assets/<name>?v=<version>" (templates get it as {{asset_v}}), so a
// browser may keep an asset for good under that address and a new build
// that changes any asset changes every address.
std::string_view asset_version();

// The bytes of an embedded file by its name relative to gf-server
// ("assets/style.css", "templates/base.html"), if there is one.
std::optional<std::string_view> embedded_file(std::string_view name);

}  // namespace gf::pages
