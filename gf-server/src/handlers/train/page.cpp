/*
 * Answers with the rendered "train" page; nothing in the request is read.
 */
#include "handlers/train/page.hpp"

#include "pages/render.hpp"

namespace gf::handlers {

boost::asio::awaitable<http::Response> train_page(http::Request&) {
    co_return pages::page_reply("train", "Train AI Filter - Gleanfold");
}

}  // namespace gf::handlers
