/*
 * Builds the handlers' JSON error replies: each shorthand fixes a status and goes through
 * api_error, which moves the texts into one object.
 */
#include "handlers/curator/api_error.hpp"

namespace gf::handlers {

http::Response api_error(unsigned status, std::string message, std::string code) {
    boost::json::object body;
    body["error"] = std::move(message);
    body["code"] = std::move(code);
    return http::json_reply(status, body);
}

http::Response bad_request(std::string message, std::string code) {
    return api_error(400, std::move(message), std::move(code));
}

http::Response no_job() {
    // Status and code are fixed here, so handlers that find no run answer alike.
    return api_error(409, "that run is no longer available - start a new search", "NO_JOB");
}

http::Response internal_error(std::string message) { return api_error(500, std::move(message), "INTERNAL"); }

}  // namespace gf::handlers
