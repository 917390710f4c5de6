#pragma once
#include <string>
#include <string_view>

namespace gf::core {

// The address a browser should open for a listen address: the any-addresses
// become their loopback twins ("0.0.0.0" → "127.0.0.1", "[::]" → "[::1]").
std::string browser_url(std::string_view bind_addr);

}  // namespace gf::core
