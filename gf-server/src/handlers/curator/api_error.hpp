#pragma once
// The ApiError replies of the curator, library and preset handlers:
// {"code": …, "error": …} with the JSON content type.
#include "http/response.hpp"

#include <string>

namespace gf::handlers {

http::Response api_error(unsigned status, std::string message, std::string code);
http::Response bad_request(std::string message, std::string code);
// 409: the named run is not (or no longer) registered.
http::Response no_job();
http::Response internal_error(std::string message);

}  // namespace gf::handlers
