/*
 * Registers handlers by path and method and answers each request from that table. Registration
 * sorts paths into literal ones, found by map lookup, and templated ones, tried in the order they
 * were added; mounted services are considered only when neither matches. Handling first picks the
 * target, then runs the filters, and only then calls the handler or service or answers 405 or 404.
 */
#include "http/router.hpp"

namespace gf::http {

namespace {

// Empty segments are kept: "/a/" gives "a" and "", so it does not match a template of one segment.
// A path without a leading '/' gives no segments.
std::vector<std::string> split_segments(std::string_view path) {
    std::vector<std::string> out;
    if (path.empty() || path.front() != '/') return out;
    std::size_t start = 1;
    for (;;) {
        auto slash = path.find('/', start);
        out.emplace_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return out;
}

bool is_param(std::string_view seg) { return seg.size() >= 2 && seg.front() == '{' && seg.back() == '}'; }

}  // namespace

// Finds or creates the route of a path, so that several methods share one entry list. literal_ and
// templated_ hold positions in routes_, which stay right as it grows. Templates are the same only
// if their parameter names agree too: `/a/{x}` and `/a/{y}` are two routes, and the earlier one
// gets the requests.
Router::Route& Router::route_for(std::string_view path_template) {
    auto segs = split_segments(path_template);
    bool templated = false;
    for (const auto& s : segs) templated = templated || is_param(s);
    if (!templated) {
        auto [it, fresh] = literal_.try_emplace(std::string(path_template), routes_.size());
        if (fresh) routes_.emplace_back();
        return routes_[it->second];
    }
    for (auto i : templated_)
        if (routes_[i].segments == segs) return routes_[i];
    templated_.push_back(routes_.size());
    routes_.push_back(Route{std::move(segs), {}, {}});
    return routes_.back();
}

Router& Router::route(std::string_view method, std::string_view path_template, Handler h) {
    Route& r = route_for(path_template);
    r.entries.push_back(Entry{std::string(method), std::move(h)});
    if (!r.allow.empty()) r.allow += ',';
    // GET also announces HEAD, which handle() sends to the GET entry; GET and then POST give
    // "GET,HEAD,POST".
    r.allow += method == "GET" ? "GET,HEAD" : std::string(method);
    return *this;
}

Router& Router::get(std::string_view path_template, Handler h) { return route("GET", path_template, std::move(h)); }
Router& Router::post(std::string_view path_template, Handler h) { return route("POST", path_template, std::move(h)); }

Router& Router::mount(std::string prefix, Service service) {
    mounts_.push_back(Mount{std::move(prefix), std::move(service)});
    return *this;
}

Router& Router::layer(Filter f) {
    filters_.push_back(std::move(f));
    return *this;
}

asio::awaitable<Response> Application::handle(Request& req) const {
    const Router& r = router_;
    const Router::Route* route = nullptr;
    std::vector<std::pair<std::string, std::string>> params;
    if (auto it = r.literal_.find(req.path); it != r.literal_.end()) {
        route = &r.routes_[it->second];
    } else if (!r.templated_.empty()) {
        auto segs = split_segments(req.path);
        for (auto i : r.templated_) {
            const auto& tmpl = r.routes_[i].segments;
            if (tmpl.size() != segs.size()) continue;
            bool ok = true;
            // Collected afresh for each template, so a match that fails halfway leaves no
            // parameters behind.
            std::vector<std::pair<std::string, std::string>> found;
            for (std::size_t k = 0; k < tmpl.size() && ok; ++k) {
                if (is_param(tmpl[k])) {
                    // One whole segment, never an empty one.
                    if (segs[k].empty()) ok = false;
                    else found.emplace_back(tmpl[k].substr(1, tmpl[k].size() - 2), segs[k]);
                } else {
                    ok = tmpl[k] == segs[k];
                }
            }
            if (ok) {
                route = &r.routes_[i];
                params = std::move(found);
                break;
            }
        }
    }
    const Router::Mount* mount = nullptr;
    std::string_view rest;
    if (!route) {
        for (const auto& m : r.mounts_) {
            std::string_view p = req.path;
            // The prefix must end at a segment border: "/api" takes "/api" and "/api/x" but not
            // "/apix", with "" and "/x" as the rest. A prefix is therefore given without a
            // trailing '/'. The first fitting mount wins, not the longest.
            if (p.starts_with(m.prefix) && (p.size() == m.prefix.size() || p[m.prefix.size()] == '/')) {
                mount = &m;
                rest = p.substr(m.prefix.size());
                break;
            }
        }
    }

    // Filters run in the order they were added, also for requests that will end in 404 or 405, and
    // the first reply ends the request. path_params is not filled yet at this point.
    for (const auto& f : r.filters_) {
        std::optional<Response> refusal = f(req);
        if (refusal) {
            Response resp = std::move(*refusal);
            co_return resp;
        }
    }

    if (route) {
        std::string_view wanted = req.method == "HEAD" ? std::string_view("GET") : std::string_view(req.method);
        // The first entry for the method wins. A matched path without one ends in 405 and does not
        // fall back to a mount or a later template.
        for (const auto& e : route->entries) {
            if (e.method != wanted) continue;
            req.path_params = std::move(params);
            auto op = e.handler(req);
            Response resp = co_await std::move(op);
            co_return resp;
        }
        Response refused = empty_reply(405);
        refused.headers.add("Allow", route->allow);
        co_return refused;
    }
    if (mount) {
        // The copy lives in this coroutine's frame until the service has finished, independent of
        // req.path.
        std::string rest_copy(rest);
        auto op = mount->service(req, rest_copy);
        Response resp = co_await std::move(op);
        co_return resp;
    }
    co_return empty_reply(404);
}

}  // namespace gf::http
