/*
 * Serves two routes from the one "curate" template; the handlers differ only in the mode they pass
 * on.
 */
#include "handlers/curator/pages.hpp"

#include "pages/render.hpp"

namespace gf::handlers {

std::string render_curate_page(std::string_view mode) {
    // An exact, case-sensitive match: "General" would get the filter title, though the template
    // still receives the mode as given.
    const bool general = mode == "general";
    pages::Data data;
    data.set("mode", std::string(mode));
    data.set("general", general);
    return pages::render_page("curate", general ? "Scrape - Gleanfold" : "AI Filter - Gleanfold", data);
}

boost::asio::awaitable<http::Response> curate_page(http::Request&) {
    co_return http::html_reply(render_curate_page("general"));
}

boost::asio::awaitable<http::Response> filter_page(http::Request&) {
    co_return http::html_reply(render_curate_page("vuzaviz"));
}

}  // namespace gf::handlers
