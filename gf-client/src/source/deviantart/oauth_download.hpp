#pragma once
// Image downloads and probes of the OAuth sources: a plain GET with a
// Referer, no token, no pacing, no retry, the body read under the image cap.
#include "gf/client/http_client.hpp"
#include "gf/client/source.hpp"

#include <string>
#include <string_view>

namespace gf::client::oauth {

// `name` starts the error texts: "{name} image fetch {status}: {url}".
asio::awaitable<Result<FetchedImage>> fetch_with_referer(HttpClient& client, std::string_view name,
                                                         const std::string& url, std::string referer);

// Refuses a text not starting with "http" before sending anything.
asio::awaitable<Result<ProbeOutcome>> probe_with_referer(HttpClient& client, std::string_view name,
                                                         const std::string& url, std::string referer);

}  // namespace gf::client::oauth
