#pragma once
// One request stream of an HTTP/2 connection: the request goes through the
// application like any other, and the answer is written in the form its body
// asks for (bytes, a file range in chunks, or server-sent events).
#include "http/h2_connection.hpp"

#include <memory>

namespace gf::http {

asio::awaitable<void> answer_stream(std::shared_ptr<H2Connection> conn, std::shared_ptr<H2Stream> st);

}  // namespace gf::http
