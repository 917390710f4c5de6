/*
 * Builds post API URLs and fetches their text with GET, retrying failures that may pass. Each
 * send, first or repeated, waits for its turn at the limiter held in the shared KemonoInner. A
 * retry pushes its wait into that same limiter and loops back to acquire it, so there is no sleep
 * of its own here. Whatever is not retried ends the loop as a ClientError, with upstream text cut
 * to preview length.
 */
#include "api.hpp"

#include "gf/base/utf8.hpp"
#include "gf/client/text.hpp"
#include "gf/log/log.hpp"
#include "json_reader.hpp"

#include <fmt/format.h>

namespace gf::client::kemono {

namespace {

constexpr std::string_view kTarget = "gf_client::client";

// These kinds are worth sending again. Any other kind ends the request at its first occurrence,
// whatever retries are left.
bool transient(const HttpError& e) {
    using K = HttpError::Kind;
    return e.kind == K::Timeout || e.kind == K::Connect || e.kind == K::Send || e.kind == K::Receive;
}

// Doubles per attempt: attempt 1 gives 2, attempt 5 gives 32, and attempt 6 gives 64, cut to 60.
// Capping the exponent at 6 also keeps the shift within 64 bits for large attempt numbers.
std::uint64_t backoff_secs(std::uint32_t attempt) {
    return std::min<std::uint64_t>(std::uint64_t(1) << std::min<std::uint32_t>(attempt, 6), 60);
}

// The reply's "error" string when it is a JSON object holding one, else the whole text.
std::string upstream_body(const std::string& text) {
    if (auto n = json_reader::parse(text); n && n->kind == json_reader::Node::Kind::Object) {
        for (auto& [k, v] : n->object)
            if (k == "error") {
                if (v.kind == json_reader::Node::Kind::String) return truncate_chars(v.s, kPreviewChars);
                // The first "error" key decides. If its value is not a string, the whole text is
                // used even when a later repeat holds one.
                break;
            }
    }
    return truncate_chars(text, kPreviewChars);
}

}  // namespace

std::string api_url(const ClientConfig& c, std::string_view path) {
    std::string base(c.api_base_url.buffer());
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base + "/api" + std::string(path);
}

asio::awaitable<Result<std::string>> api_get_text(std::shared_ptr<KemonoInner> inner, std::string url,
                                                  QueryPairs query) {
    gf::log::debug(kTarget, "executing API request", {{"method", "GET"}, {"url", url}});
    std::string full = url;
    for (std::size_t i = 0; i < query.size(); ++i)
        full += (i == 0 ? "?" : "&") + form_encode(query[i].first) + "=" + form_encode(query[i].second);
    const std::uint32_t limit = inner->config.max_retries;
    std::uint32_t attempt = 0;
    while (true) {
        co_await inner->limiter.acquire();
        HttpRequest req;
        req.url = full;
        req.headers = {{"accept", "text/css"}};
        req.body_limit = kApiBodyCap;
        auto sent = co_await inner->api_client->send(std::move(req));
        // Counted after the send, so `attempt <= limit` below allows max_retries further sends:
        // with a limit of 3 there are at most 4 requests, and with 0 just one.
        ++attempt;
        if (sent) {
            auto& resp = *sent;
            if (resp.status >= 200 && resp.status <= 299) co_return base::lossy_utf8(resp.body);
            bool retry = resp.status == 429 || (resp.status >= 500 && resp.status <= 599);
            if (retry && attempt <= limit) {
                // A Retry-After the parser accepts takes precedence over the computed backoff.
                auto wait = parse_retry_after(resp.headers).value_or(backoff_secs(attempt));
                inner->limiter.push_back(inner->backoff_unit * wait);
                gf::log::warn(kTarget, "transient API error — retrying",
                              {{"url", url}, {"status", int(resp.status)}, {"attempt", attempt},
                               {"wait_ms", wait * 1000}});
                continue;
            }
            std::string text = base::lossy_utf8(resp.body);
            // Challenge pages come with 403, 429 (DDoS-Guard) and 503 (Cloudflare) alike.
            if (auto page = challenge_page_text(url, text))
                co_return std::unexpected(ClientError::upstream(resp.status, std::move(*page)));
            co_return std::unexpected(ClientError::upstream(resp.status, upstream_body(text)));
        }
        const auto& e = sent.error();
        // Tested before the retry branch and returned at once, whatever attempts remain.
        if (e.kind == HttpError::Kind::BodyTooLarge) co_return std::unexpected(api_reply_too_large(full));
        if (transient(e) && attempt <= limit) {
            auto wait = backoff_secs(attempt);
            inner->limiter.push_back(inner->backoff_unit * wait);
            gf::log::warn(kTarget, "API request error — retrying",
                          {{"url", url}, {"attempt", attempt}, {"wait_ms", wait * 1000}, {"error", e.description}});
            continue;
        }
        co_return std::unexpected(transport_error_text(e));
    }
}

}  // namespace gf::client::kemono
