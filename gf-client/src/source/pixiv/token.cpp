/*
 * Hands out Pixiv access tokens from a cache behind one async mutex. access_token holds the lock
 * through the whole refresh, so callers arriving meanwhile wait and then find the new token
 * instead of posting the form again. A refusal is stored beside the token and outlives forget,
 * which drops the token alone.
 */
#include "source/pixiv/token.hpp"

#include "gf/client/source/pixiv_records.hpp"

namespace gf::client::pixiv {

namespace {

// A restart is part of the remedy because neither the stored refusal nor the refresh token is
// replaced in a running Token.
constexpr std::string_view kRemedy =
    "the refresh token is no longer accepted; run py/pixiv_token.py again, put the new PIXIV_REFRESH_TOKEN in .env "
    "and restart";

}  // namespace

Token::Token(std::shared_ptr<HttpClient> client, OAuthClient oauth)
    : client_(std::move(client)), oauth_(std::move(oauth)) {}

asio::awaitable<Result<std::string>> Token::access_token(RateLimiter& limiter, const oauth::ApiSite& site) {
    auto lock = cache_.lock();
    auto cache = co_await std::move(lock);
    // Checked before the token: if a refresh is refused while the old token has 200 s left, that
    // token is not served any more.
    if (cache->refused) co_return std::unexpected(*cache->refused);
    // With 301 s left the cached token is served; at exactly 300 s it is renewed.
    if (!cache->token || cache->token->expires_at <= std::chrono::steady_clock::now() + kRefreshMargin) {
        auto op = refresh(*cache, limiter, site);
        Result<CachedToken> fresh = co_await std::move(op);
        if (!fresh) co_return std::unexpected(std::move(fresh.error()));
        cache->token = std::move(*fresh);
    }
    if (!cache->token) co_return std::unexpected(ClientError::auth("pixiv access token unavailable"));
    co_return cache->token->access_token;
}

asio::awaitable<void> Token::forget() {
    auto lock = cache_.lock();
    auto cache = co_await std::move(lock);
    cache->token.reset();
}

// Returns a copy of the cache as it stands, even an expired token, and starts no refresh.
asio::awaitable<std::optional<CachedToken>> Token::snapshot() {
    auto lock = cache_.lock();
    auto cache = co_await std::move(lock);
    co_return cache->token;
}

asio::awaitable<void> Token::set_expiry(std::chrono::steady_clock::time_point at) {
    auto lock = cache_.lock();
    auto cache = co_await std::move(lock);
    if (cache->token) cache->token->expires_at = at;
}

// The caller already holds the lock and passes the cache in. Only a refusal is written here; the
// caller stores the new token.
asio::awaitable<Result<CachedToken>> Token::refresh(Cache& cache, RateLimiter& limiter, const oauth::ApiSite& site) {
    HttpRequest req;
    req.method = "POST";
    req.url = oauth_.token_url;
    req.headers.emplace_back("content-type", "application/x-www-form-urlencoded");
    req.body = oauth::form_body({{"client_id", oauth_.client_id},
                                 {"client_secret", oauth_.client_secret},
                                 {"grant_type", "refresh_token"},
                                 {"refresh_token", oauth_.refresh_token},
                                 {"include_policy", "true"}});
    auto op = oauth::send_token_request(*client_, limiter, site, std::move(req));
    auto reply = co_await std::move(op);
    if (!reply) co_return std::unexpected(transport_error_text(reply.error()));
    // Must come before the general status check, or a refusal would be returned as an upstream
    // error and not remembered.
    if (oauth::refresh_refused(reply->status)) {
        cache.refused = oauth::refused_refresh(site, reply->status, reply->body, kRemedy);
        co_return std::unexpected(*cache.refused);
    }
    // Failures from here on leave the cache as it was, so the next call tries again.
    if (reply->status < 200 || reply->status > 299)
        co_return std::unexpected(
            ClientError::upstream(reply->status, "pixiv token refresh failed: " + oauth::body_preview(reply->body)));
    auto parsed = read_token_response(reply->body);
    if (!parsed) co_return std::unexpected(ClientError::parse("pixiv token response: error decoding response body"));
    // An empty token would only be refused by every request it is sent with.
    if (parsed->access_token.empty()) co_return std::unexpected(ClientError::auth("pixiv access token unavailable"));
    // The lifetime counts from the reply's arrival, on a clock that wall-time changes do not move.
    co_return CachedToken{std::move(parsed->access_token),
                          std::chrono::steady_clock::now() + oauth::granted_lifetime(parsed->expires_in)};
}

}  // namespace gf::client::pixiv
