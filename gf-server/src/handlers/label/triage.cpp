/*
 * Renders the triage page around the labels file path and answers the short address with a
 * redirect. A failed render is logged and also shown as a small HTML page.
 */
#include "handlers/label/triage.hpp"

#include "gf/base/utf8.hpp"
#include "gf/log/log.hpp"
#include "labels/label_store.hpp"
#include "pages/render.hpp"

namespace gf::handlers {

std::expected<std::string, std::string> render_triage_page(const std::filesystem::path& labels_file) {
    pages::Data data;
    data.set("labels_file", base::lossy_utf8(labels_file.native()));
    return pages::try_render_page("triage", "Label - Gleanfold", data);
}

boost::asio::awaitable<http::Response> triage_page(const AppState& state, http::Request&) {
    // Without a label store the page is still rendered, with an empty path.
    std::filesystem::path labels_file = state.labels ? state.labels->path() : std::filesystem::path();
    auto page = render_triage_page(labels_file);
    if (!page) {
        log::error("Gleanfold::handlers::label", "template render failed", {{"error", page.error()}});
        co_return http::html_reply("<h1>Template error</h1><pre>" + page.error() + "</pre>");
    }
    co_return http::html_reply(std::move(*page));
}

boost::asio::awaitable<http::Response> label_redirect(http::Request&) {
    // The query decodes to dataset=::cache, and 303 makes the browser follow with a GET.
    co_return http::redirect_reply(303, "/triage?dataset=%3A%3Acache");
}

}  // namespace gf::handlers
