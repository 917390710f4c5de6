#pragma once
// The authenticated, paced GET both OAuth sources send every API request
// through: one slot of the source's limiter per send, a bearer token that is
// refreshed when due and once more when the site rejects it, retries of
// transient failures with Retry-After or backoff, and the reply as JSON.
#include "gf/client/http_client.hpp"
#include "gf/client/ratelimit.hpp"
#include "gf/client/source.hpp"
#include "gf/client/text.hpp"

#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace gf::client::oauth {

struct ApiSite {
    std::string_view name;        // "deviantart", "pixiv": starts every text and message
    std::string_view log_target;
    std::string origin;           // "scheme://host[:port]": the only place the token is sent
    // A reply that means the token is no longer accepted (one forced refresh).
    bool (*token_rejected)(std::uint16_t status, std::string_view body);
    // The unit of every retry wait, Retry-After included: one second in
    // production; tests shrink it to keep the waits short.
    std::chrono::milliseconds backoff_unit{1000};
};

// Where a source keeps its access token, behind its own lock.
class TokenHolder {
public:
    virtual ~TokenHolder() = default;
    // A usable access token, refreshed first when it is due; the refresh
    // takes its slot of the source's `limiter` like any request of the site.
    virtual asio::awaitable<Result<std::string>> access_token(RateLimiter& limiter, const ApiSite& site) = 0;
    // Drops the cached token after the site rejected it.
    virtual asio::awaitable<void> forget() = 0;
};

inline constexpr unsigned kMaxRedirects = 5;
inline constexpr std::size_t kBodyPreviewChars = kPreviewChars;

// One POST to a token endpoint through a client that follows no redirects:
// a slot of the source's limiter first, as for every API request, and a 429
// or 5xx waited out and sent again like an API request's (Retry-After, else
// backoff; at most 3 times). The reply, whatever its status, is the caller's.
asio::awaitable<std::expected<HttpResponse, HttpError>> send_token_request(HttpClient& client, RateLimiter& limiter,
                                                                          const ApiSite& site, HttpRequest request);

// A token endpoint's 400 or 401: the refresh token or the client is not
// accepted (invalid_grant, invalid_client …), and asking again with the same
// credentials is only refused again.
bool refresh_refused(std::uint16_t status);

// The error of such a refusal, kept by the source and returned by every
// later request without asking the site again: an authentication error, so a
// run stops searching instead of refreshing once per page. `remedy` tells the
// user how to get a token the site accepts.
ClientError refused_refresh(const ApiSite& site, std::uint16_t status, std::string_view body, std::string_view remedy);

asio::awaitable<Result<boost::json::value>> bearer_get(HttpClient& client, RateLimiter& limiter, TokenHolder& token,
                                                       const ApiSite& site, std::string url);

// Sends a GET through a client that follows no redirects itself, following
// up to kMaxRedirects; the Authorization header goes along only while the
// target stays on `origin`, so a redirect elsewhere never carries the token.
asio::awaitable<std::expected<HttpResponse, HttpError>> get_within_origin(HttpClient& client, HttpRequest request,
                                                                          std::string_view origin);

// "scheme://host[:port]" of an absolute URL, lower-cased, without a default
// port; only the scheme and authority need to parse. Empty when they do not.
std::string origin_of(std::string_view url);

// application/x-www-form-urlencoded body of the pairs, in order.
std::string form_body(std::initializer_list<std::pair<std::string_view, std::string_view>> pairs);

// Body text as shown inside error texts: lossy UTF-8, at most 160 characters.
std::string body_preview(std::string_view body);

// How long a new access token is used: what the site granted, at least 60 s
// (and at most ten years, which the monotonic clock can always represent).
std::chrono::seconds granted_lifetime(std::uint64_t expires_in);

// The wait before retry `attempt` when the site named none: 2, 4, 8 … at most 60 s.
std::uint64_t backoff_secs(std::uint32_t attempt);

}  // namespace gf::client::oauth
