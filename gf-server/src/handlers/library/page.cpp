/*
 * Renders the library page under its fixed title, and answers the short address with a permanent
 * redirect to it.
 */
#include "handlers/library/page.hpp"

#include "pages/render.hpp"

namespace gf::handlers {

boost::asio::awaitable<http::Response> library_view(http::Request&) {
    co_return pages::page_reply("library", "Library - Gleanfold");
}

boost::asio::awaitable<http::Response> library_short_redirect(http::Request&) {
    co_return http::redirect_reply(308, "/library");
}

}  // namespace gf::handlers
