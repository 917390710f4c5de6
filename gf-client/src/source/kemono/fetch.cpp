/*
 * Downloads one image by trying candidate URLs in turn until a host gives a usable body. Both
 * public calls, the fetch and the probe, reduce their input to a target path and run it through
 * fetch_candidates, which works off a queue of URLs, follows redirects by queueing their targets
 * and keeps one deadline for the whole run. The host that last served an image is remembered in
 * LastGoodHost under its mutex, and the next run tries it first. A run that hits the deadline
 * comes back as an empty optional, apart from ordinary errors, so each caller can word its own
 * timeout message.
 */
#include "gf/client/source/kemono.hpp"

#include "gf/client/durations.hpp"
#include "gf/client/image_body.hpp"
#include "gf/client/text.hpp"
#include "gf/log/log.hpp"
#include "image_hosts.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <set>

namespace gf::client {

namespace {

constexpr std::string_view kTarget = "gf_client::source::kemono";

// What a successful run hands back. The attempts include the failed and redirected ones before the
// success; when the run fails they are dropped and just the last error is returned.
struct CandidateRun {
    std::string url;
    std::string bytes;
    std::vector<FetchAttempt> attempts;
};

// Tab and bytes 32 to 126 pass. Reading the bytes as unsigned makes UTF-8 bytes count as above 126
// rather than as negative values.
bool visible_ascii(std::string_view s) {
    for (unsigned char c : s)
        if (c != '\t' && (c < 32 || c > 126)) return false;
    return true;
}

std::string resolve_location(const std::string& base, const std::string& location) {
    auto b = boost::urls::parse_uri(base);
    auto ref = boost::urls::parse_uri_reference(location);
    if (!b || !ref) return location;
    boost::urls::url dest;
    if (!boost::urls::resolve(*b, *ref, dest)) return location;
    return std::string(dest.buffer());
}

bool http_scheme(std::string_view url) {
    auto lower = lower_ascii(url.substr(0, 8));
    return lower.starts_with("http://") || lower.starts_with("https://");
}

// The run, or nullopt once `limit` has run out. Each attempt's own limit is
// cut to what is left of the whole, so the run ends at `limit` without a
// timer beside it: racing one cost every image a trip through the loop's
// queue when the timer was called off.
asio::awaitable<std::optional<Result<CandidateRun>>> fetch_candidates(std::shared_ptr<KemonoInner> inner,
                                                                      std::shared_ptr<LastGoodHost> last_good,
                                                                      std::string target, std::string referer,
                                                                      bool full_res, std::chrono::milliseconds limit) {
    using Clock = SteadyClock;
    // Saturating, because a very large configured timeout could otherwise overflow the time point
    // and put the deadline in the past.
    const auto deadline = saturating_add(Clock::now(), limit);
    const auto& cfg = inner->config;
    auto list = kemono::image_candidates(cfg, kemono::normalise_image_path(target), full_res);
    {
        // The lock covers just the reordering of the list and is released before the first
        // co_await, so it is never held while a request is in flight.
        std::lock_guard lock(last_good->m);
        if (last_good->host) {
            auto it = std::find_if(list.begin(), list.end(),
                                   [&](const std::string& u) { return kemono::host_of(u) == *last_good->host; });
            // Moves the one match to the front and keeps the others in order: [a, b, c, d] with a
            // match at c becomes [c, a, b, d].
            if (it != list.end()) std::rotate(list.begin(), it, it + 1);
        }
    }
    // Worked out once from the number of initial candidates; redirect targets queued later don't
    // shrink it.
    const auto per_attempt = std::chrono::milliseconds(
        std::chrono::seconds(kemono::attempt_limit_secs(cfg.image_fetch_timeout_secs, list.size())));
    std::deque<std::string> queue(list.begin(), list.end());
    std::set<std::string> tried;
    CandidateRun run;
    std::optional<ClientError> last;
    while (!queue.empty()) {
        std::string url = std::move(queue.front());
        queue.pop_front();
        // Each URL is requested at most once per run, which also ends redirect loops: a second
        // appearance is skipped without a note.
        if (!tried.insert(url).second) continue;
        auto note = [&](std::string outcome) { run.attempts.push_back({url, std::move(outcome)}); };
        auto fail = [&](ClientError e) {
            note(e.text());
            last = std::move(e);
        };
        if (!http_scheme(url)) {
            fail(ClientError::transport(fmt::format("only http and https image URLs are fetched: {}", upstream_preview(url))));
            continue;
        }
        const auto now = Clock::now();
        if (now >= deadline) co_return std::nullopt;
        // Rounded up so that a remainder below one millisecond, say 0.3 ms, becomes 1 ms and not a
        // zero timeout.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
        HttpRequest req;
        req.url = url;
        req.headers = {{"Accept", "image/*,*/*;q=0.8"}, {"Referer", referer}};
        req.timeout = std::min(per_attempt, left);
        auto r = co_await read_body_capped(inner->image_client(), std::move(req));
        if (!r) {
            // A failure at or after the deadline counts as the whole run timing out, not as this
            // host's error, so the caller reports the overall limit.
            if (Clock::now() >= deadline) co_return std::nullopt;
            fail(std::move(r.error()));
            continue;
        }
        auto& resp = *r;
        if (resp.status >= 200 && resp.status <= 299) {
            if (resp.body.empty()) {
                note("empty body");
                last = ClientError::upstream(200, fmt::format("empty body from {}", upstream_preview(url)));
                continue;
            }
            // A challenge page or a cut transfer is this host's failure: try the next.
            const std::string* type = resp.header("content-type");
            if (auto problem = image_body_problem(resp.body, type ? std::string_view(*type) : std::string_view())) {
                fail(ClientError::transport(std::move(*problem)));
                continue;
            }
            note(fmt::format("ok ({} bytes)", resp.body.size()));
            {
                std::lock_guard lock(last_good->m);
                // This is the host that served the bytes, which after a redirect may be none of
                // the candidates; the next run then finds no match and keeps its usual order.
                last_good->host = kemono::host_of(url);
            }
            run.url = url;
            run.bytes = std::move(resp.body);
            co_return run;
        }
        if (resp.status >= 300 && resp.status <= 399) {
            const std::string* loc = resp.header("location");
            // The value goes into messages and the next request, so control characters and
            // non-ASCII bytes are refused just like a missing header.
            if (!loc || !visible_ascii(*loc)) {
                fail(ClientError::upstream(resp.status, fmt::format("redirect without Location: {}", upstream_preview(url))));
                continue;
            }
            auto next = resolve_location(url, *loc);
            if (!http_scheme(next)) {
                fail(ClientError::transport(
                    fmt::format("redirect to a non-http(s) URL refused: {}", upstream_preview(next))));
                continue;
            }
            note(fmt::format("redirect → {}", upstream_preview(next)));
            // The target goes to the back, behind the candidates still waiting. `tried` already
            // holds the current URL, so the 15th distinct URL may still queue a target and the
            // 16th may not, which bounds a chain of ever new addresses.
            if (!tried.contains(next) && tried.size() <= 15) queue.push_back(std::move(next));
            continue;
        }
        fail(ClientError::upstream(resp.status, fmt::format("http {}: {}", resp.status, upstream_preview(url))));
    }
    // Only the most recent failure is reported; earlier ones are overwritten as the queue
    // advances.
    if (last) co_return std::unexpected(std::move(*last));
    co_return std::unexpected(ClientError::transport(fmt::format("no fetch candidates for {}", upstream_preview(target))));
}

// Judges the URL that delivered the bytes, not the request, since a thumbnail request can fall
// through to a full-size candidate. The first two patterns match the thumbnail URLs that
// image_candidates builds.
bool thumbnail_url(std::string_view served) {
    auto url = lower_ascii(served);
    return url.find("/thumbnail/") != std::string::npos || url.find("//img.") != std::string::npos ||
           url.find("/thumb/") != std::string::npos;
}

}  // namespace

// `item` is a reference, so it must stay alive until the coroutine starts running. What is needed
// from it is copied before the first co_await.
asio::awaitable<Result<FetchedImage>> KemonoSource::fetch_image(const SourceItem& item, bool full_res) {
    auto inner = inner_;
    const auto& cfg = inner->config;
    std::string referer = meta_referer(item, kemono::image_origin(cfg));
    std::string target = item.image_url;
    // A non-empty string in "source_path" replaces image_url as the target; a missing, empty or
    // non-string value leaves image_url in use.
    if (auto* p = item.meta.if_contains("source_path"); p && p->is_string() && !p->get_string().empty())
        target = std::string(p->get_string());
    const std::string id = upstream_preview(item.id);
    gf::log::debug(kTarget, "fetch_image start", {gf::log::display("id", id), {"full_res", full_res}});
    const auto t = cfg.image_fetch_timeout_secs;
    auto op = fetch_candidates(inner, last_good_, target, referer, full_res, saturating_secs(t));
    auto r = co_await std::move(op);
    // There are two layers to unwrap: an empty optional means the time limit ran out, while a
    // filled one holds either the run or its last error.
    if (!r) {
        gf::log::warn(kTarget, fmt::format("fetch_image timeout ({}s)", t), {gf::log::display("id", id)});
        co_return std::unexpected(ClientError::transport(
            fmt::format("image CDN unreachable (tried {}) — set CDN_BASE_URL or use a VPN/proxy if CDN nodes are "
                        "blocked on your network",
                        kemono::cdn_node_list(cfg))));
    }
    if (!*r) {
        gf::log::warn(kTarget, "fetch_image failed",
                      {gf::log::display("id", id), gf::log::display("error", r->error().text())});
        co_return std::unexpected(std::move(r->error()));
    }
    auto& run = **r;
    gf::log::debug(kTarget, "fetch_image ok",
                   {gf::log::display("id", id), {"url", upstream_preview(run.url)}, {"bytes", run.bytes.size()}});
    FetchedImage img;
    // Must come before the URL is moved into served_url on the next line.
    img.is_thumbnail = thumbnail_url(run.url);
    img.served_url = std::move(run.url);
    img.bytes = std::move(run.bytes);
    co_return img;
}

// Runs the same candidate search as fetch_image but reports the size and the trail of attempts
// instead of the bytes. Thumbnails are allowed, so a small image can answer for the path.
asio::awaitable<Result<ProbeOutcome>> KemonoSource::probe(const std::string& url) {
    auto inner = inner_;
    const auto& cfg = inner->config;
    std::string path = url;
    for (std::string_view prefix : {"https://", "http://"}) {
        if (url.starts_with(prefix)) {
            auto rest = std::string_view(url).substr(prefix.size());
            auto slash = rest.find('/');
            path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
            break;
        }
    }
    const auto t = cfg.image_fetch_timeout_secs;
    auto op = fetch_candidates(inner, last_good_, path, kemono::image_origin(cfg), false, saturating_secs(t));
    auto r = co_await std::move(op);
    if (!r)
        co_return std::unexpected(ClientError::transport(
            fmt::format("probe timed out after {}s — CDN nodes ({}) likely blocked on your network; try VPN or "
                        "CDN_BASE_URL",
                        t, kemono::cdn_node_list(cfg))));
    if (!*r) co_return std::unexpected(std::move(r->error()));
    ProbeOutcome out;
    out.final_url = (*r)->url;
    out.bytes = (*r)->bytes.size();
    out.attempts = std::move((*r)->attempts);
    co_return out;
}

}  // namespace gf::client
