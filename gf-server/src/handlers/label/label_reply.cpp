/*
 * Builds JSON error bodies with a code and a message, the 400 and 500 helpers and the read-failure
 * mapping all ending in the one function that sets both members.
 */
#include "handlers/label/label_reply.hpp"

#include "gf/log/log.hpp"

#include <boost/json.hpp>

namespace gf::handlers {

http::Response label_error_reply(unsigned status, std::string_view code, std::string message) {
    boost::json::object body;
    body["code"] = code;
    body["error"] = std::move(message);
    return http::json_reply(status, body);
}

http::Response label_bad_request(std::string_view code, std::string message) {
    return label_error_reply(400, code, std::move(message));
}

http::Response label_server_error(std::string_view code, std::string message) {
    return label_error_reply(500, code, std::move(message));
}

// The system's own error text goes to the log only; the client sees just `what` and a fixed
// phrase. Codes are compared with portable std::errc conditions, and any kind not matched falls
// through to the 500.
http::Response label_io_error(std::string_view what, const FileReadError& error) {
    log::warn("Gleanfold::handlers::label", "label io error",
              {{"error", error.text}, {"what", what}});
    // A plain file standing where the dataset folder should be is a dataset
    // that does not exist, not a broken disk.
    if (error.code == std::errc::no_such_file_or_directory || error.code == std::errc::not_a_directory)
        return label_error_reply(404, "NOT_FOUND", std::string(what) + " not found");
    if (error.code == std::errc::permission_denied)
        return label_error_reply(403, "FORBIDDEN", std::string(what) + " is not readable");
    return label_error_reply(500, "IO_ERROR", "could not read " + std::string(what));
}

}  // namespace gf::handlers
