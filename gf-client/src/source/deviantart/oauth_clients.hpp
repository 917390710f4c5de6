#pragma once
#include "gf/client/http_client.hpp"
#include "gf/client/source.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <memory>

namespace gf::client::oauth {

// The two HTTP clients of an OAuth source, with the same default headers,
// 3 s to connect, 30 s a request and 90 s idle pooled connections.
struct SourceClients {
    std::shared_ptr<HttpClient> client;      // images and probes: follows up to 5 redirects
    std::shared_ptr<HttpClient> api_client;  // token and API requests: follows none by itself
};

// The error is the Transport text of the client that could not be built.
Result<SourceClients> make_source_clients(asio::any_io_executor ex, Headers default_headers);

}  // namespace gf::client::oauth
