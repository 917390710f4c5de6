#include "source/deviantart/oauth_clients.hpp"

#include "source/deviantart/oauth_request.hpp"

namespace gf::client::oauth {

Result<SourceClients> make_source_clients(asio::any_io_executor ex, Headers default_headers) {
    HttpClientOptions opts;
    opts.default_headers = std::move(default_headers);
    opts.connect_timeout = std::chrono::seconds(3);
    opts.request_timeout = std::chrono::seconds(30);
    opts.idle_timeout = std::chrono::seconds(90);
    opts.max_redirects = kMaxRedirects;
    auto client = HttpClient::create(ex, opts);
    if (!client) return std::unexpected(transport_error_text(client.error()));
    // Requests that carry the bearer token or the client secret have their
    // redirects followed by our code, which keeps the token on its origin.
    opts.max_redirects = 0;
    auto api_client = HttpClient::create(ex, opts);
    if (!api_client) return std::unexpected(transport_error_text(api_client.error()));
    return SourceClients{std::move(*client), std::move(*api_client)};
}

}  // namespace gf::client::oauth
