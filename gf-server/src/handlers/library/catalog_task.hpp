#pragma once
// Every library and preset handler runs one catalog operation as one task on
// the blocking pool (the reads on the library's own threads). Its two ways of
// failing answer 500 INTERNAL: the task itself ("{task} task failed: …") and
// the statement ("{what} failed: …").
#include "gf/async/blocking.hpp"
#include "handlers/curator/api_error.hpp"
#include "http/response.hpp"
#include "store/catalog_error.hpp"

#include <expected>
#include <string>
#include <string_view>

namespace gf::handlers {

template <typename T>
std::expected<T, http::Response> catalog_outcome(std::expected<store::CatalogResult<T>, async::TaskError> done,
                                                 std::string_view task_prefix, std::string_view failure_prefix) {
    if (!done) return std::unexpected(internal_error(std::string(task_prefix) + done.error().message));
    if (!*done) return std::unexpected(internal_error(std::string(failure_prefix) + done->error().message));
    return std::move(**done);
}

}  // namespace gf::handlers
