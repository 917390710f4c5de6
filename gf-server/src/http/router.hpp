#pragma once
// The route table: method and path template to handler, services mounted
// under a path prefix, an empty 404 for everything else, and request filters
// that see every request before any of those answers.
#include "http/request.hpp"
#include "http/response.hpp"

#include <boost/asio.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace gf::http {

namespace asio = boost::asio;

using Handler = std::function<asio::awaitable<Response>(Request&)>;
// A mounted service gets the path with the prefix removed ("" for the prefix itself).
using Service = std::function<asio::awaitable<Response>(Request&, std::string_view rest)>;
// A refusal, or nothing to let the request through.
using Filter = std::function<std::optional<Response>(const Request&)>;

class Router {
public:
    // Path templates match the undecoded path literally and case-sensitively;
    // "{name}" matches one whole segment. A GET entry answers HEAD too.
    Router& get(std::string_view path_template, Handler h);
    Router& post(std::string_view path_template, Handler h);
    Router& route(std::string_view method, std::string_view path_template, Handler h);
    // Receives `prefix`, `prefix` + "/" and every path below it, any method.
    Router& mount(std::string prefix, Service service);
    // Filters run in the order added, around everything registered.
    Router& layer(Filter f);

private:
    friend class Application;
    struct Entry {
        std::string method;
        Handler handler;
    };
    struct Route {
        std::vector<std::string> segments;  // templated routes only
        std::vector<Entry> entries;         // registration order
        std::string allow;
    };
    struct Mount {
        std::string prefix;
        Service service;
    };
    Route& route_for(std::string_view path_template);

    std::vector<Route> routes_;
    std::unordered_map<std::string, std::size_t> literal_;
    std::vector<std::size_t> templated_;
    std::vector<Mount> mounts_;
    std::vector<Filter> filters_;
};

// The assembled, read-only router that the server serves.
class Application {
public:
    explicit Application(Router router) : router_(std::move(router)) {}
    asio::awaitable<Response> handle(Request& req) const;

private:
    Router router_;
};

}  // namespace gf::http
