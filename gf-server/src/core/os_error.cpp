/*
 * Builds error texts from errno numbers or error codes.
 */
#include "core/os_error.hpp"

#include <cstring>

namespace gf::core {

std::string os_error_text(int error_number) {
    return std::string(std::strerror(error_number)) + " (os error " + std::to_string(error_number) + ")";
}

std::string os_error_text(const std::error_code& ec) {
    // An errno value may carry either category; other categories' numbers would be misread by
    // strerror.
    if (ec.category() == std::system_category() || ec.category() == std::generic_category())
        return os_error_text(ec.value());
    return ec.message();
}

}  // namespace gf::core
