#pragma once
// The wording of an operating-system error in messages: the system's
// description, then " (os error N)".
#include <string>
#include <system_error>

namespace gf::core {

std::string os_error_text(int error_number);
std::string os_error_text(const std::error_code& ec);

}  // namespace gf::core
