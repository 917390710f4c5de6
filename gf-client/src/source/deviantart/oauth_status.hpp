#pragma once
#include <cstdint>
#include <string>

namespace gf::client::oauth {

// "404 Not Found"; a code without a standard phrase reads "599 <unknown status code>".
std::string status_with_reason(std::uint16_t status);

}  // namespace gf::client::oauth
