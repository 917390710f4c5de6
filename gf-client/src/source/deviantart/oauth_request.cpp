/*
 * Sends token and API requests under a shared rate limiter and decides what happens after each
 * reply. bearer_get obtains a token, takes a slot, sends through get_within_origin and then
 * returns the parsed JSON, retries, refreshes the token once or gives up. send_token_request has a
 * similar retry loop for the token endpoint. Waits are not slept in these loops: they are pushed
 * onto the limiter, so the next acquire serves them. get_within_origin follows redirects itself
 * and needs a client that follows none, or the authorization header could not be dropped between
 * hops.
 */
#include "source/deviantart/oauth_request.hpp"

#include "gf/base/utf8.hpp"
#include "source/deviantart/oauth_status.hpp"

#include "gf/client/text.hpp"
#include "gf/log/log.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

#include <algorithm>

namespace gf::client::oauth {

namespace json = boost::json;

std::string origin_of(std::string_view url) {
    // Only scheme and authority are parsed: a path or query that a strict
    // parser refuses (raw brackets, say) must not make our own API URL look
    // foreign and lose its token.
    const auto sep = url.find("://");
    if (sep == std::string_view::npos) return {};
    // The search starts behind "://", whose own slashes would otherwise end the authority at once.
    // With no path, query or fragment the whole text is parsed.
    auto r = boost::urls::parse_absolute_uri(url.substr(0, url.find_first_of("/?#", sep + 3)));
    if (!r) return {};
    boost::urls::url u(*r);
    u.normalize_scheme();
    u.normalize_authority();
    std::string out = std::string(u.scheme()) + "://" + std::string(u.encoded_host());
    const std::string_view port = u.port();
    // An explicit :443 on https or :80 on http is left out, so it compares equal to the same
    // origin written without a port.
    const bool default_port = (u.scheme() == "http" && port == "80") || (u.scheme() == "https" && port == "443");
    if (!port.empty() && !default_port) out.append(":").append(port);
    return out;
}

// Names and values are both encoded, so a "&" or "=" inside one cannot split a pair; the order
// given is kept.
std::string form_body(std::initializer_list<std::pair<std::string_view, std::string_view>> pairs) {
    std::string out;
    for (const auto& [k, v] : pairs) {
        if (!out.empty()) out.push_back('&');
        out.append(form_encode(k)).append("=").append(form_encode(v));
    }
    return out;
}

std::string body_preview(std::string_view body) { return upstream_preview(body); }

std::uint64_t backoff_secs(std::uint32_t attempt) {
    // Attempts 1, 2 and 3 give 2, 4 and 8; attempt 5 gives 32, and from 6 on 64 is cut to 60. The
    // inner limit also keeps the shift within 64 bits for large attempt numbers.
    return std::min<std::uint64_t>(std::uint64_t{1} << std::min<std::uint32_t>(attempt, 6), 60);
}

// A lifetime of 0 becomes 60 seconds, and a huge one is held to ten years of 365 days, which keeps
// the unsigned input within the signed count of seconds.
std::chrono::seconds granted_lifetime(std::uint64_t expires_in) {
    constexpr std::uint64_t shortest = 60, longest = 10ull * 365 * 24 * 3600;
    return std::chrono::seconds(std::clamp(expires_in, shortest, longest));
}

namespace {

// Other 3xx statuses, such as 304, are not followed and go back to the caller as they are.
bool is_redirect(std::uint16_t s) { return s == 301 || s == 302 || s == 303 || s == 307 || s == 308; }

void drop_authorization(Headers& h) {
    std::erase_if(h, [](const auto& kv) {
        // Header names are case-insensitive. The length is compared first, so std::equal cannot
        // run past the end of the literal.
        return kv.first.size() == 13 && std::equal(kv.first.begin(), kv.first.end(), "authorization",
                                                   [](char a, char b) { return std::tolower((unsigned char)a) == b; });
    });
}

// Failures worth another send: the site may answer next time.
bool transient(const HttpError& e) {
    using K = HttpError::Kind;
    // Other kinds, such as BodyTooLarge or Redirect, end the request without another try.
    return e.kind == K::Connect || e.kind == K::Timeout || e.kind == K::Send || e.kind == K::Receive;
}

std::chrono::milliseconds backoff(const ApiSite& site, std::uint32_t attempt) {
    return site.backoff_unit * static_cast<std::int64_t>(backoff_secs(attempt));
}

bool busy(std::uint16_t status) { return status == 429 || (status >= 500 && status <= 599); }

// What the site asked for, else the backoff of this attempt.
std::chrono::milliseconds retry_wait(const ApiSite& site, const HttpResponse& reply, std::uint32_t attempt) {
    // Retry-After is scaled by backoff_unit just like the computed backoff, so changing the unit
    // changes both.
    if (auto secs = parse_retry_after(reply.headers)) return site.backoff_unit * static_cast<std::int64_t>(*secs);
    return backoff(site, attempt);
}

// A busy reply that is not retried still says when the site takes requests
// again: the source's next request, whichever it is, waits until then.
void hold_off(RateLimiter& limiter, const ApiSite& site, const HttpResponse& reply) {
    if (auto secs = parse_retry_after(reply.headers))
        limiter.push_back(site.backoff_unit * static_cast<std::int64_t>(*secs));
}

}  // namespace

// At most four sends: busy replies to the first three lead to waits of 2, 4 and 8 units unless
// Retry-After says otherwise, and the fourth is returned busy. Transport errors are returned at
// once, without a retry.
asio::awaitable<std::expected<HttpResponse, HttpError>> send_token_request(HttpClient& client, RateLimiter& limiter,
                                                                          const ApiSite& site, HttpRequest request) {
    for (std::uint32_t attempt = 1;; ++attempt) {
        auto slot = limiter.acquire();
        co_await std::move(slot);
        auto op = client.send(request);
        auto reply = co_await std::move(op);
        // Tested in this order because a failed send has no status to look at.
        if (!reply || !busy(reply->status)) co_return reply;
        if (attempt > 3) {
            hold_off(limiter, site, *reply);
            co_return reply;
        }
        limiter.push_back(retry_wait(site, *reply, attempt));
        gf::log::warn(site.log_target, fmt::format("{} token endpoint busy — retrying", site.name),
                      {{"status", reply->status}, {"attempt", attempt}});
    }
}

// A 429 or 5xx is not counted as a refusal, as it says nothing about the refresh token.
bool refresh_refused(std::uint16_t status) { return status == 400 || status == 401; }

ClientError refused_refresh(const ApiSite& site, std::uint16_t status, std::string_view body, std::string_view remedy) {
    return ClientError::auth(fmt::format("{} token refresh refused ({}): {} — {}", site.name, status_with_reason(status),
                                         body_preview(body), remedy));
}

asio::awaitable<std::expected<HttpResponse, HttpError>> get_within_origin(HttpClient& client, HttpRequest request,
                                                                          std::string_view origin) {
    const std::string home = origin_of(origin);
    for (unsigned hops = 0;; ++hops) {
        // Checked before every send, the first included. An origin that cannot be parsed is empty
        // and matches nothing, so the header goes. Once dropped it stays off, even if a later hop
        // leads back home.
        if (home.empty() || origin_of(request.url) != home) drop_authorization(request.headers);
        auto op = client.send(request);
        auto r = co_await std::move(op);
        if (!r || !is_redirect(r->status)) co_return r;
        const std::string* location = r->header("location");
        // Without a target there is nothing to follow, so the redirect reply itself is the result.
        if (!location) co_return r;
        // hops counts the redirects already followed, so kMaxRedirects of them pass and the next
        // one is an error.
        if (hops == kMaxRedirects) {
            HttpError e;
            e.kind = HttpError::Kind::Redirect;
            e.description = fmt::format("too many redirects (more than {})", kMaxRedirects);
            e.url = request.url;
            co_return std::unexpected(std::move(e));
        }
        // A relative location is resolved against the address that sent it, which after a hop is
        // no longer the first one.
        auto base = boost::urls::parse_absolute_uri(r->url.empty() ? request.url : r->url);
        auto ref = boost::urls::parse_uri_reference(*location);
        boost::urls::url next;
        if (!base || !ref || !boost::urls::resolve(*base, *ref, next)) {
            HttpError e;
            e.kind = HttpError::Kind::Redirect;
            e.description = "redirect to an invalid location";
            e.url = request.url;
            co_return std::unexpected(std::move(e));
        }
        // The loop head compares this new address with home before it is requested.
        request.url = std::string(next.buffer());
    }
}

// attempt counts sends of every sort, so the one after a token refresh uses up a retry as well. A
// busy reply or transient error is retried up to attempt 3. Three busy replies, a rejected token
// and one more send make five, the most this loop can do.
asio::awaitable<Result<json::value>> bearer_get(HttpClient& client, RateLimiter& limiter, TokenHolder& token,
                                                const ApiSite& site, std::string url) {
    std::uint32_t attempt = 0;
    bool forced = false;
    for (;;) {
        // The token first: a slot taken before a slow refresh would be spent
        // waiting for it, and the next API request could then follow this
        // one at once instead of an interval later. A refresh takes a slot
        // of its own.
        auto token_op = token.access_token(limiter, site);
        Result<std::string> bearer = co_await std::move(token_op);
        if (!bearer) co_return std::unexpected(std::move(bearer.error()));
        auto slot = limiter.acquire();
        co_await std::move(slot);

        HttpRequest req;
        req.url = url;
        // An oversized body comes back as BodyTooLarge, which gets its own error below and no
        // retry.
        req.body_limit = kApiBodyCap;
        req.headers.emplace_back("authorization", "Bearer " + *bearer);
        auto send = get_within_origin(client, std::move(req), site.origin);
        auto reply = co_await std::move(send);
        ++attempt;

        if (!reply) {
            if (reply.error().kind == HttpError::Kind::BodyTooLarge) co_return std::unexpected(api_reply_too_large(url));
            if (transient(reply.error()) && attempt <= 3) {
                limiter.push_back(backoff(site, attempt));
                gf::log::warn(site.log_target, fmt::format("{} request error — retrying", site.name),
                              {{"url", upstream_preview(url)}, {"attempt", attempt}, {"error", reply.error().description}});
                continue;
            }
            co_return std::unexpected(transport_error_text(reply.error()));
        }

        const std::uint16_t status = reply->status;
        if (status >= 200 && status <= 299) {
            // The parser refuses invalid UTF-8 by default, so the body goes through lossy_utf8
            // before it is parsed.
            std::string text = base::lossy_utf8(reply->body);
            boost::system::error_code ec;
            json::value v = json::parse(text, ec);
            // A 2xx reply that is not JSON is final and is not requested again.
            if (ec)
                co_return std::unexpected(ClientError::parse(fmt::format("{} json ({}): {} — body: {}", site.name,
                                                                         upstream_preview(url),
                                                                         ec.message(),
                                                                         truncate_chars(text, kBodyPreviewChars))));
            co_return v;
        }
        if (busy(status) && attempt <= 3) {
            limiter.push_back(retry_wait(site, *reply, attempt));
            gf::log::warn(site.log_target, fmt::format("{} transient error — retrying", site.name),
                          {{"url", upstream_preview(url)}, {"status", status}, {"attempt", attempt}});
            continue;
        }
        // Reached with a busy status only once the retries are used up.
        if (busy(status)) hold_off(limiter, site, *reply);
        // forced allows a single refresh per call; a second rejection falls through to the
        // upstream error instead of looping.
        if (!forced && site.token_rejected(status, reply->body)) {
            forced = true;
            gf::log::info(site.log_target, fmt::format("{} access token rejected — refreshing and retrying once", site.name));
            // Must finish before the loop starts over, since the next pass asks the same holder
            // for a token.
            auto forget = token.forget();
            co_await std::move(forget);
            continue;
        }
        co_return std::unexpected(ClientError::upstream(
            status, fmt::format("{} {}: {}", site.name, status_with_reason(status), body_preview(reply->body))));
    }
}

}  // namespace gf::client::oauth
