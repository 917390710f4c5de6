/*
 * Fetches an image with a referer header and either hands the body on or reports only its size and
 * timing. Both calls build the same request, read the body through read_body_capped, pass its
 * errors on unchanged and turn a status outside 200 to 299 into an upstream error.
 */
#include "source/deviantart/oauth_download.hpp"

#include "source/deviantart/oauth_status.hpp"

#include "gf/client/ratelimit.hpp"
#include "gf/client/text.hpp"

#include <fmt/format.h>

#include <chrono>

namespace gf::client::oauth {

namespace {

HttpRequest image_request(const std::string& url, std::string referer) {
    HttpRequest req;
    req.url = url;
    req.headers.emplace_back("referer", std::move(referer));
    return req;
}

bool success(std::uint16_t s) { return s >= 200 && s <= 299; }

}  // namespace

// client, name and url are references or views used after the suspension, so the caller must keep
// them alive until the result is in; referer is held by the coroutine itself.
asio::awaitable<Result<FetchedImage>> fetch_with_referer(HttpClient& client, std::string_view name,
                                                         const std::string& url, std::string referer) {
    auto op = read_body_capped(client, image_request(url, std::move(referer)));
    auto r = co_await std::move(op);
    if (!r) co_return std::unexpected(std::move(r.error()));
    if (!success(r->status))
        co_return std::unexpected(
            ClientError::upstream(r->status, fmt::format("{} image fetch {}: {}", name, status_with_reason(r->status), upstream_preview(url))));
    co_return FetchedImage{url, std::move(r->body), false};
}

asio::awaitable<Result<ProbeOutcome>> probe_with_referer(HttpClient& client, std::string_view name,
                                                         const std::string& url, std::string referer) {
    if (!url.starts_with("http"))
        co_return std::unexpected(ClientError::transport(fmt::format("{} probe expects a full URL, got: {}", name, upstream_preview(url))));
    // The steady clock is immune to wall-clock changes. The measured time runs until the whole
    // body has been read, not just the headers.
    const auto start = std::chrono::steady_clock::now();
    auto op = read_body_capped(client, image_request(url, std::move(referer)));
    auto r = co_await std::move(op);
    if (!r) co_return std::unexpected(std::move(r.error()));
    if (!success(r->status))
        co_return std::unexpected(
            ClientError::upstream(r->status, fmt::format("{} probe {}: {}", name, status_with_reason(r->status), upstream_preview(url))));
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    const std::uint64_t bytes = r->body.size();
    // The reply's own address is preferred, as it can differ from url after redirects; url stands
    // in when the reply has none.
    std::string final_url = r->url.empty() ? url : r->url;
    ProbeOutcome out;
    out.final_url = final_url;
    out.attempts.push_back(FetchAttempt{std::move(final_url), fmt::format("ok ({} bytes in {} ms)", bytes, ms)});
    out.bytes = bytes;
    co_return out;
}

}  // namespace gf::client::oauth
