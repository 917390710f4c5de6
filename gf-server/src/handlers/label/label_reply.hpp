#pragma once
// The error replies of the labelling endpoints: {"code": …, "error": …} as
// JSON, and the mapping of a failed file read onto them.
#include "handlers/label/text_file.hpp"
#include "http/response.hpp"

#include <string>
#include <string_view>

namespace gf::handlers {

http::Response label_error_reply(unsigned status, std::string_view code, std::string message);
http::Response label_bad_request(std::string_view code, std::string message);
http::Response label_server_error(std::string_view code, std::string message);

// Logs the failed read, then 404 NOT_FOUND, 403 FORBIDDEN or 500 IO_ERROR
// by the kind of the error; `what` names the file in the message.
http::Response label_io_error(std::string_view what, const FileReadError& error);

}  // namespace gf::handlers
