#pragma once
// The request guard: only requests addressed to this machine by "localhost"
// or an IP literal get through, and state-changing ones only from the same
// origin. It reads three headers and never the body.
#include "http/request.hpp"
#include "http/response.hpp"

#include <optional>
#include <string_view>

namespace gf::http {

// A 403 refusal, or nothing when the request may go on.
std::optional<Response> guard(const Request& req);

// Exposed for tests: the host-name part of a Host text passes the check.
bool host_allowed(std::string_view host_text);

}  // namespace gf::http
