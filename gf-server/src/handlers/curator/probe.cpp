/*
 * Checks sources by having each one probe an image URL, either the caller's or the first result of
 * a sample search. curate_probe first turns away foreign requests, then reads the query, and
 * probe_sources runs probe_one for each name in turn. A failing source becomes a report with "ok"
 * false and a "stage" telling how far it got, so one failure does not stop the others.
 */
#include "handlers/curator/probe.hpp"

#include "gf/client/source.hpp"
#include "http/extract.hpp"
#include "http/headers.hpp"

#include <algorithm>
#include <chrono>
#include <string_view>
#include <vector>

namespace gf::handlers {

namespace json = boost::json;

std::expected<ProbeQuery, std::string> ProbeQuery::from_query(const http::QueryFields& q) {
    auto url = q.optional_text("url");
    // Two layers: the outer result fails when the field cannot be read, while the optional inside
    // is empty when it was not given. An error in `url` is returned before `source` is looked at.
    if (!url) return std::unexpected(url.error());
    auto source = q.optional_text("source");
    if (!source) return std::unexpected(source.error());
    return ProbeQuery{std::move(*url), std::move(*source)};
}

namespace {

// Gives nothing both for a missing header and for one holding bytes other than tab and 0x20 to
// 0x7E; a caller that must tell these apart has to ask req.header itself. The view points into the
// request, which must outlive it.
std::optional<std::string_view> header_text(const http::Request& req, std::string_view name) {
    const std::string* v = req.header(name);
    if (!v) return std::nullopt;
    for (unsigned char c : *v)
        if (!(c == '\t' || (c >= 0x20 && c <= 0x7E))) return std::nullopt;
    return std::string_view(*v);
}

bool origin_matches_host(std::string_view origin, std::string_view host) {
    auto sep = origin.find("://");
    if (sep == std::string_view::npos) return false;
    std::string_view authority = origin.substr(sep + 3);
    while (!authority.empty() && authority.back() == '/') authority.remove_suffix(1);
    return http::iequals(authority, host);
}

// What is refused is a URL naming another scheme (file:, ftp:, javascript:
// …). A text without a scheme is a path the source itself turns into its own
// http(s) candidate URLs (the Kemono form "/ab/cd/file.png"), or refuses.
bool names_other_scheme(std::string_view url) {
    auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (url.empty() || !alpha(url.front())) return false;
    std::size_t i = 1;
    while (i < url.size() && (alpha(url[i]) || (url[i] >= '0' && url[i] <= '9') || url[i] == '+' || url[i] == '-' ||
                              url[i] == '.'))
        ++i;
    if (i == url.size() || url[i] != ':') return false;
    std::string_view scheme = url.substr(0, i);
    return !http::iequals(scheme, "http") && !http::iequals(scheme, "https");
}

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
    auto d = std::chrono::steady_clock::now() - since;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// Report for a probe that ends before there is a target, hence without "target" or "time_ms".
json::object failed(const std::string& name, const char* stage, std::string error) {
    json::object r;
    r["error"] = std::move(error);
    r["ok"] = false;
    r["source"] = name;
    r["stage"] = stage;
    return r;
}

boost::asio::awaitable<json::object> probe_one(const AppState& state, const std::string& name,
                                               const std::optional<std::string>& url) {
    auto found = state.source_map.find(name);
    // A name mapped to a null source is reported just like an unknown name.
    if (found == state.source_map.end() || !found->second)
        co_return failed(name, "unknown_source", "no source named `" + name + "`");
    client::Source& source = *found->second;

    std::string target;
    if (url && !url->empty()) {
        target = *url;
    } else {
        // Without a URL, a default query's page 0 supplies the target: the first item's image. An
        // empty `url` field counts as none.
        client::SearchQuery sample;
        auto page = co_await source.search(sample, 0);
        if (!page) co_return failed(name, "sample_lookup", "source.search: " + page.error().text());
        if (page->items.empty())
            co_return failed(name, "sample_lookup", "no items returned from source.search(page 0)");
        target = page->items.front().image_url;
    }

    // Started after the sample lookup, so "time_ms" covers the checks and the probe but not the
    // search.
    auto started = std::chrono::steady_clock::now();
    std::optional<std::string> error;
    json::object report;
    const bool control = std::any_of(target.begin(), target.end(),
                                     [](unsigned char c) { return c < 0x20 || c == 0x7F; });
    // The scheme is tested first, so a URL failing both checks gets the scheme message. Neither
    // refusal reaches the source.
    if (names_other_scheme(target)) {
        error = "only http and https URLs can be probed";
    } else if (control) {
        error = "the URL holds a control character";
    } else {
        auto outcome = co_await source.probe(target);
        if (outcome) {
            json::array attempts;
            for (const auto& a : outcome->attempts) {
                json::object at;
                at["outcome"] = a.outcome;
                at["url"] = a.url;
                attempts.emplace_back(std::move(at));
            }
            report["attempts"] = std::move(attempts);
            report["bytes"] = outcome->bytes;
            report["final_url"] = outcome->final_url;
            report["ok"] = true;
            report["stage"] = "complete";
        } else {
            error = outcome.error().text();
        }
    }
    // The two refusals and a failed probe meet here and share the stage "unreachable"; only the
    // error text tells them apart.
    if (error) {
        report["error"] = std::move(*error);
        report["ok"] = false;
        report["stage"] = "unreachable";
    }
    report["source"] = name;
    report["target"] = target;
    report["time_ms"] = elapsed_ms(started);
    co_return report;
}

}  // namespace

std::optional<http::Response> refuse_foreign_probe(const http::Request& req) {
    auto refuse = [] { return http::text_reply(403, "Cross-site request refused"); };
    if (auto site = header_text(req, "sec-fetch-site"); site && (*site == "cross-site" || *site == "same-site"))
        return refuse();
    // Presence is tested on the raw header because header_text also returns nothing for
    // unprintable bytes; such an Origin is refused rather than taken as absent.
    if (req.header("origin")) {
        auto origin = header_text(req, "origin");
        std::string_view host = header_text(req, "host").value_or(std::string_view{});
        if (!origin || !origin_matches_host(*origin, host)) return refuse();
    }
    return std::nullopt;
}

boost::asio::awaitable<json::object> probe_sources(const AppState& state, ProbeQuery query) {
    std::vector<std::string> names;
    if (query.source) {
        names.push_back(*query.source);
    } else {
        for (const auto& [name, _] : state.source_map) names.push_back(name);
        // Sorted so that the order of reports does not depend on the map's own order.
        std::sort(names.begin(), names.end());
    }
    json::array results;
    bool all_ok = true;
    for (const std::string& name : names) {
        json::object report = co_await probe_one(state, name, query.url);
        // Both kinds of report from probe_one set "ok", which at() requires. With no sources
        // configured the loop never runs and the overall result stays true.
        all_ok = all_ok && report.at("ok").as_bool();
        results.emplace_back(std::move(report));
    }
    json::object body;
    body["ok"] = all_ok;
    body["results"] = std::move(results);
    co_return body;
}

boost::asio::awaitable<http::Response> curate_probe(const AppState& state, http::Request& req) {
    // Must come before the probing, since that is what sends requests out.
    if (auto refusal = refuse_foreign_probe(req)) co_return std::move(*refusal);
    auto query = http::read_query<ProbeQuery>(req);
    if (!query) co_return std::move(query.error());
    json::object body = co_await probe_sources(state, std::move(*query));
    // The status is 200 even when probes fail; the body's "ok" carries the outcome.
    co_return http::json_reply(200, body);
}

}  // namespace gf::handlers
